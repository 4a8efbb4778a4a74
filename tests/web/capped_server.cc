// A server run as a process of its own by the connection tests, so that
// its descriptor limit, and with it the connection cap, can be small:
//   capped_server LIMIT PICTURE
// Listens on 127.0.0.1, any free port, and writes "port N" on its standard
// output. "/large" answers PICTURE; "/hold" writes "hold" on the standard
// output and answers once a byte can be read from the standard input (or
// it has ended); anything else answers "quick". Ends on SIGTERM, or after
// two minutes.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "web/server.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const rlim_t limit = std::strtoul(argv[1], nullptr, 10);
  const rlimit descriptors{limit, limit};
  if (::setrlimit(RLIMIT_NOFILE, &descriptors) != 0) return 1;
  const std::string picture = argv[2];
  // Blocked before any thread starts, so that only the wait below takes it.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  web::Server_Config config;
  config.name = "Capped";
  config.host = "127.0.0.1";
  config.port = 0;
  config.max_connections = 3;
  web::Server server;
  server.Start(config, [&picture](const web::Request& request) {
    if (request.URI() == "/large") {
      return web::Response::File("image/jpeg", picture);
    }
    if (request.URI() == "/hold") {
      std::printf("hold\n");
      std::fflush(stdout);
      char byte;
      while (::read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
      }
    }
    return web::Response::Build("text/plain", "quick");
  });
  std::printf("port %d\n", server.Port());
  std::fflush(stdout);
  const timespec give_up{120, 0};
  sigtimedwait(&stop, nullptr, &give_up);
  server.Shutdown();
  return 0;
}
