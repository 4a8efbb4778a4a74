/*
 * Program entry point that hands its arguments and exit status to hotplug_pelmor::Main.
 */
#include "hotplug/hotplug_pelmor.h"

int main(int argc, char** argv) { return hotplug_pelmor::Main(argc, argv); }
