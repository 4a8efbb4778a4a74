// Serves one 10 KB in-memory answer for every request, for the wrk
// comparison of bench/web_bench.sh. Usage: web_bench_server PORT
// MAX_CONNECTIONS [SESSIONS(0|1)]. Prints "ready" once it listens and
// runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "web/server.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT MAX_CONNECTIONS [SESSIONS]\n",
                 argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before any thread starts, so only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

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
  std::printf("ready\n");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  server.Shutdown();
  return 0;
}
