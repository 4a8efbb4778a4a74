// Serves a catalogue through the whole front end (dispatch, rights check,
// catalogue handlers, thumbnail cache) for the wrk figures of
// bench/handlers_bench.sh and bench/slow_clients_bench.sh, and for
// bench/error_bench.sh. Usage: catalog_site_bench_server PORT
// MAX_CONNECTIONS WORK_DIR [WIDTHxHEIGHT]. Makes
// WORK_DIR/pictures/photos/IMG_0001.jpg (3000 x 2000 unless given,
// photo-like), mounts WORK_DIR/pictures at "/" with the thumbnail databases
// in WORK_DIR/thumbnails, no authentication and no debug lines. Prints
// "ready" once it listens and runs until SIGINT or SIGTERM.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "catalog/composite_catalog.h"
#include "catalog/file_catalog.h"
#include "jpeg/tarsel.h"
#include "server/config.h"
#include "server/res.h"
#include "server/server.h"
#include "stop_signals.h"
#include "web/server.h"

namespace {

namespace fs = std::filesystem;

// Smooth light with fine grain, so the codec works as on a photograph.
void Write_Photo(const fs::path& file, long width, long height) {
  tarsel::Jpeg_File_Encoder encoder =
      tarsel::Create_Jpeg(file.string(), width, height, tarsel::Jpeg_Type::RVB);
  std::vector<tarsel::Byte> row(static_cast<std::size_t>(width) * 3);
  unsigned seed = 12345;
  for (long line = 0; line < height; ++line) {
    for (long column = 0; column < width; ++column) {
      seed = seed * 1103515245u + 12345u;
      const int grain = static_cast<int>((seed >> 16) % 24) - 12;
      const std::size_t at = static_cast<std::size_t>(column) * 3;
      auto clamp = [](int level) {
        return static_cast<tarsel::Byte>(
            level < 0 ? 0 : (level > 255 ? 255 : level));
      };
      row[at] = clamp(static_cast<int>(column * 200 / width) + 30 + grain);
      row[at + 1] = clamp(static_cast<int>(line * 180 / height) + 40 + grain);
      row[at + 2] = clamp(((column / 150 + line / 150) % 2 ? 170 : 70) + grain);
    }
    tarsel::Write_Line(encoder, row);
  }
  tarsel::Close_Jpeg(encoder);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s PORT MAX_CONNECTIONS WORK_DIR [WIDTHxHEIGHT]\n",
                 argv[0]);
    return 2;
  }
  long width = 3000;
  long height = 2000;
  if (argc > 4 && std::sscanf(argv[4], "%ldx%ld", &width, &height) != 2) {
    std::fprintf(stderr, "bad size %s\n", argv[4]);
    return 2;
  }
  const Stop_Signals stop;

  const fs::path work = argv[3];
  fs::create_directories(work / "pictures" / "photos");
  fs::create_directories(work / "root");
  fs::create_directories(work / "thumbnails");
  const fs::path photo = work / "pictures" / "photos" / "IMG_0001.jpg";
  Write_Photo(photo, width, height);
  // Dated an hour ago: the thumbnail of a picture written within the last
  // seconds is not stored.
  fs::last_write_time(photo,
                      fs::file_time_type::clock::now() - std::chrono::hours(1));

  vek::log::Debug_Log = false;
  res::Init();
  vek::config::Server_Config_Info config;
  config.RootPoint = (work / "root").string();
  config.Thumbnail_Prefetch_Cache_Use = false;
  config.Thumbnail_Directory = (work / "thumbnails").string();
  config.Catalogs = std::make_shared<vek::compositecatalog::CatEntry_Array>();
  config.Catalogs->push_back(
      {vek::filecatalog::Init(nullptr, (work / "pictures").string()), "/"});
  vek::server::Init(config.Catalogs, config);

  web::Server_Config web_config;
  web_config.name = "Catalog_Bench";
  web_config.host = "127.0.0.1";
  web_config.port = std::atoi(argv[1]);
  web_config.max_connections = std::atoi(argv[2]);
  web_config.sessions = true;
  web::Server server;
  server.Start(web_config, [](const web::Request& request) {
    return vek::server::ProcessRequest(request, "");
  });
  stop.Wait_When_Ready();
  server.Shutdown();
  vek::server::Close();
  return 0;
}
