// Serves one 10 KB in-memory answer for every request, for the wrk
// comparison of bench/web_bench.sh. Usage: web_bench_server PORT
// MAX_CONNECTIONS [SESSIONS(0|1)]. Prints "ready" once it listens and
// runs until SIGINT or SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "stop_signals.h"
#include "web/server.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT MAX_CONNECTIONS [SESSIONS]\n",
                 argv[0]);
    return 2;
  }
  const Stop_Signals stop;

  const std::string page(10 * 1024, 'x');
  web::Server_Config config;
  config.name = "Bench";
  config.host = "127.0.0.1";
  config.port = std::atoi(argv[1]);
  config.max_connections = std::atoi(argv[2]);
  config.sessions = argc > 3 && std::string(argv[3]) == "1";
  web::Server server;
  server.Start(config, [&page](const web::Request&) {
    return web::Response::Build("text/html", page);
  });
  stop.Wait_When_Ready();
  server.Shutdown();
  return 0;
}
