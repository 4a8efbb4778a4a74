// Time to answer a directory page of N pictures (N = 100 and 1000) through
// the catalogue handlers: the page builder alone (listing, sorting and
// rendering the built-in "index.tpl"), the whole directory handler with
// its rights check, and the "/API/" listing of the same directory; and the
// picture handler answering a cached thumbnail (budget 20000 of a
// 3000 x 2000 picture), without the web server around it. The handler and
// the listing also run for an account with a list of rights, which names
// only the sub-directories it may open: over 1000 pictures (12
// sub-directories checked) and over 1000 sub-directories (each checked,
// half of them refused), against the public user, whose ".*" checks
// nothing. The tree is made at start in a temporary directory and removed
// at exit.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.h"
#include "catalog/composite_catalog.h"
#include "catalog/file_catalog.h"
#include "jpeg/tarsel.h"
#include "server/config.h"
#include "server/handlers.h"
#include "server/page_builder.h"
#include "server/res.h"
#include "server/server.h"
#include "server/session.h"

namespace {

namespace fs = std::filesystem;

void Write_Jpeg(const fs::path& file, long width, long height) {
  tarsel::Jpeg_File_Encoder encoder =
      tarsel::Create_Jpeg(file.string(), width, height, tarsel::Jpeg_Type::RVB);
  std::vector<tarsel::Byte> row(static_cast<std::size_t>(width) * 3, 128);
  for (long line = 0; line < height; ++line) tarsel::Write_Line(encoder, row);
  tarsel::Close_Jpeg(encoder);
}

// /pics<N>/ holds N pictures and 12 sub-directories; /dirs1000/ 1000
// sub-directories; /photos/ one large picture.
class Site {
 public:
  Site() {
    std::string pattern = (fs::temp_directory_path() / "pelmor_pageXXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    base_ = pattern;
    const fs::path pictures = base_ / "pictures";
    fs::create_directories(base_ / "root");
    fs::create_directories(base_ / "thumbnails");
    fs::create_directories(pictures);
    Write_Jpeg(base_ / "one.jpg", 64, 48);
    fs::create_directories(pictures / "photos");
    Write_Jpeg(pictures / "photos" / "IMG_0001.jpg", 3000, 2000);
    for (int count : {100, 1000}) {
      const fs::path directory = pictures / ("pics" + std::to_string(count));
      for (int folder = 0; folder < 12; ++folder) {
        fs::create_directories(directory /
                               ("folder_" + std::to_string(11 - folder)));
      }
      for (int i = 1; i <= count; ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), "IMG_%04d.jpg", i);
        fs::copy_file(base_ / "one.jpg", directory / name);
      }
    }
    for (int folder = 0; folder < 1000; ++folder) {
      fs::create_directories(pictures / "dirs1000" /
                             ("folder_" + std::to_string(folder)));
    }
    vek::log::Debug_Log = false;
    res::Init();
    vek::config::Server_Config_Info config;
    config.RootPoint = (base_ / "root").string();
    config.Thumbnail_Prefetch_Cache_Use = false;
    config.Thumbnail_Directory = (base_ / "thumbnails").string();
    config.Catalogs = std::make_shared<vek::compositecatalog::CatEntry_Array>();
    config.Catalogs->push_back(
        {vek::filecatalog::Init(nullptr, pictures.string()), "/"});
    vek::server::Init(config.Catalogs, config);
  }
  ~Site() {
    vek::server::Close();
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

 private:
  fs::path base_;
};

Site& The_Site() {
  static Site site;
  return site;
}

vek::server::session::Session_Type Public_Session() {
  vek::server::session::Session_Type session =
      vek::server::session::Null_Session;
  session.User = vek::users::Public_User;
  return session;
}

// Rights as a configuration would give them: the top page, whole trees,
// and every other folder of /dirs1000/.
vek::server::session::Session_Type Restricted_Session() {
  vek::server::session::Session_Type session =
      vek::server::session::Null_Session;
  session.User = {"restricted", "pw",
                  "^/$,^/pics100/,^/pics1000/,^/dirs1000/$,"
                  "^/dirs1000/folder_[0-9]*[02468]/"};
  return session;
}

// The directory of state.range(0) (0: /pics1000/, 1: /dirs1000/) and the
// session of state.range(1) (0: public, 1: a list of rights).
std::string Rights_Case_Directory(const benchmark::State& state) {
  return state.range(0) == 0 ? "/pics1000/" : "/dirs1000/";
}
vek::server::session::Session_Type Rights_Case_Session(
    const benchmark::State& state) {
  return state.range(1) == 0 ? Public_Session() : Restricted_Session();
}

void BM_Browse(benchmark::State& state) {
  The_Site();
  const std::string url = "/pics" + std::to_string(state.range(0)) + "/";
  const vek::selection::SelectionList no_selection;
  for (auto _ : state) {
    vek::catalog::Directory_Wide_Access folder =
        vek::server::C()->Get_Directory(url.substr(0, url.size() - 1));
    std::string page =
        vek::server::page::Browse(url, folder.get(), no_selection, "index.tpl");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_Browse)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_Directory_Handler(benchmark::State& state) {
  The_Site();
  const std::string url = "/pics" + std::to_string(state.range(0)) + "/";
  const web::Parameter_List parameters;
  vek::server::session::Session_Type session = Public_Session();
  for (auto _ : state) {
    web::Response response;
    vek::server::Directory_Handler(url, "", parameters, response, session,
                                   false);
    benchmark::DoNotOptimize(response.Body().size());
  }
}
BENCHMARK(BM_Directory_Handler)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond);

void BM_Listing(benchmark::State& state) {
  The_Site();
  const std::string url = "/API/pics" + std::to_string(state.range(0)) + "/";
  const web::Parameter_List parameters;
  vek::server::session::Session_Type session = Public_Session();
  for (auto _ : state) {
    web::Response response;
    vek::server::Text_Handler(url, "", parameters, response, session, false);
    benchmark::DoNotOptimize(response.Body().size());
  }
}
BENCHMARK(BM_Listing)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_Directory_Handler_Rights(benchmark::State& state) {
  The_Site();
  const std::string url = Rights_Case_Directory(state);
  const web::Parameter_List parameters;
  vek::server::session::Session_Type session = Rights_Case_Session(state);
  for (auto _ : state) {
    web::Response response;
    vek::server::Directory_Handler(url, "", parameters, response, session,
                                   false);
    benchmark::DoNotOptimize(response.Body().size());
  }
}
BENCHMARK(BM_Directory_Handler_Rights)
    ->ArgNames({"dirs", "rights"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

void BM_Listing_Rights(benchmark::State& state) {
  The_Site();
  const std::string url = "/API" + Rights_Case_Directory(state);
  const web::Parameter_List parameters;
  vek::server::session::Session_Type session = Rights_Case_Session(state);
  for (auto _ : state) {
    web::Response response;
    vek::server::Text_Handler(url, "", parameters, response, session, false);
    benchmark::DoNotOptimize(response.Body().size());
  }
}
BENCHMARK(BM_Listing_Rights)
    ->ArgNames({"dirs", "rights"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

void BM_Cached_Thumbnail(benchmark::State& state) {
  The_Site();
  web::Parameter_List parameters;
  parameters.Add("size", "20000");
  vek::server::session::Session_Type session = Public_Session();
  web::Response first;
  // Builds and stores the thumbnail, as the prefetch walk would.
  vek::server::Catalog_Handler("/photos/", "IMG_0001.jpg", parameters, first,
                               session, false);
  for (auto _ : state) {
    web::Response response;
    vek::server::Catalog_Handler("/photos/", "IMG_0001.jpg", parameters,
                                 response, session, false);
    benchmark::DoNotOptimize(response.Body().size());
  }
}
BENCHMARK(BM_Cached_Thumbnail)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
