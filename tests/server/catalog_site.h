// A running site for the catalogue handler and page builder tests: a
// picture tree, a root point and a thumbnail directory made in a temporary
// directory, and a fixture that brings the front end up over them.
#ifndef TESTS_SERVER_CATALOG_SITE_H_
#define TESTS_SERVER_CATALOG_SITE_H_

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.h"
#include "catalog/catalog.h"
#include "catalog/composite_catalog.h"
#include "catalog/file_catalog.h"
#include "jpeg/tarsel.h"
#include "server/config.h"
#include "server/res.h"
#include "server/server.h"
#include "tests/jpeg/jpeg_fixtures.h"
#include "web/server.h"

namespace catalog_site {

namespace fs = std::filesystem;

// Users of the site: name, password, allowed expressions.
struct Account {
  const char* name;
  const char* password;
  const char* allowed;
};
inline constexpr Account kAdmin{"admin", "admin-pw", ".*"};
inline constexpr Account kAlice{"alice", "alice-pw", "^/public/"};
inline constexpr Account kTwoRules{"two", "two-pw", "^/nothing/,^/private/"};
inline constexpr Account kBroken{"broken", "broken-pw", "^/public/([a-z"};
// The top page and /public/, nothing below it.
inline constexpr Account kTop{"top", "top-pw", "^/$,^/public/$"};

// A JPEG file of Width x Height with a smooth gradient.
inline void Write_Jpeg(const fs::path& file, long width, long height) {
  testing_jpeg::Write_Jpeg(
      file.string(), width, height, tarsel::Jpeg_Type::RVB,
      [width, height](long column, long line, int k) {
        switch (k) {
          case 0:
            return static_cast<std::uint8_t>(column * 255 / width);
          case 1:
            return static_cast<std::uint8_t>(line * 255 / height);
          default:
            return static_cast<std::uint8_t>((column + line) % 256);
        }
      });
}

inline std::string Read_File(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void Write_File(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// The tree, made once per test program and removed at its end:
//   public/   IMG_1.jpg 3000x2000, IMG_2.JPG 2000x3000, IMG_3.jpg 640x480,
//             sub-directories b, A, a and .hidden
//   single/   only.jpg
//   private/  x.jpg
//   empty/
// Root point: probe templates that print their tags, and a configuration
// file that must never be served. Thread-compatible.
class Tree {
 public:
  static Tree& Get() {
    static Tree tree;
    return tree;
  }
  const fs::path& Pictures() const { return pictures_; }
  const fs::path& Root_Point() const { return root_point_; }
  const fs::path& Thumbnails() const { return thumbnails_; }
  ~Tree() {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

 private:
  Tree() {
    std::string pattern = (fs::temp_directory_path() / "pelmor_siteXXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    base_ = pattern;
    pictures_ = base_ / "pictures";
    root_point_ = base_ / "root";
    thumbnails_ = base_ / "thumbnails";
    for (const char* dir : {"public/a", "public/A", "public/b",
                            "public/.hidden", "single", "private", "empty"}) {
      fs::create_directories(pictures_ / dir);
    }
    fs::create_directories(root_point_);
    fs::create_directories(thumbnails_);
    Write_Jpeg(pictures_ / "public" / "IMG_1.jpg", 3000, 2000);
    Write_Jpeg(pictures_ / "public" / "IMG_2.JPG", 2000, 3000);
    Write_Jpeg(pictures_ / "public" / "IMG_3.jpg", 640, 480);
    Write_Jpeg(pictures_ / "single" / "only.jpg", 64, 48);
    Write_Jpeg(pictures_ / "private" / "x.jpg", 64, 48);
    // A picture written within the last seconds may still be being copied,
    // and its thumbnail is then not stored: date them an hour back.
    for (const auto& entry : fs::recursive_directory_iterator(pictures_)) {
      if (entry.is_regular_file()) {
        fs::last_write_time(entry.path(), fs::file_time_type::clock::now() -
                                              std::chrono::hours(1));
      }
    }
    Write_File(root_point_ / "probe.tpl",
               "URI=@_URI_@|DIRS=@_DIRS_@|IMAGES=@_IMAGES_@|"
               "SELECTIONS=@_SELECTIONS_@|N=@_IMAGES'Length_@");
    Write_File(root_point_ / "probe_image.tpl",
               "URI=@_URI_@|IMAGE=@_IMAGE_@|PREVIOUS=@_PREVIOUS_@|"
               "NEXT=@_NEXT_@|SELECTIONS=@_SELECTIONS_@");
    Write_File(root_point_ / "pelmor.xml", "<SERVER password=\"hush\"/>");
  }

  fs::path base_;
  fs::path pictures_;
  fs::path root_point_;
  fs::path thumbnails_;
};

// The front end over the tree (Digest authentication on with the accounts
// above, prefetch off) behind a web server on 127.0.0.1, any free port,
// answering through server::ProcessRequest. Started for each test and
// closed after it, since the front end's state is process-wide.
class Site_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    const Tree& tree = Tree::Get();
    vek::log::Debug_Log = false;
    res::Init();
    vek::config::Server_Config_Info config;
    config.RootPoint = tree.Root_Point().string();
    config.Authenticate = true;
    for (const Account& account : {kAdmin, kAlice, kTwoRules, kBroken, kTop}) {
      config.Users.Append(
          vek::users::User{account.name, account.password, account.allowed});
    }
    config.Thumbnail_Prefetch_Cache_Use = false;
    config.Thumbnail_Directory = tree.Thumbnails().string();
    config.Catalogs = std::make_shared<vek::compositecatalog::CatEntry_Array>();
    config.Catalogs->push_back(
        {vek::filecatalog::Init(nullptr, tree.Pictures().string()), "/"});
    vek::server::Init(config.Catalogs, config);
    initialised_ = true;

    web::Server_Config web_config;
    web_config.name = "Catalog_Site";
    web_config.host = "127.0.0.1";
    web_config.port = 0;
    web_config.max_connections = 4;
    web_config.sessions = true;
    server_.Start(web_config, [](const web::Request& request) {
      return vek::server::ProcessRequest(request, "");
    });
  }

  void TearDown() override {
    server_.Shutdown();
    if (initialised_) vek::server::Close();
  }

  // A client that answers the Digest challenge as `account`.
  std::unique_ptr<httplib::Client> Client(const Account& account) const {
    auto client =
        std::make_unique<httplib::Client>("127.0.0.1", server_.Port());
    client->set_digest_auth(account.name, account.password);
    client->set_read_timeout(60, 0);
    return client;
  }

  // Picture names of a directory in catalogue order.
  static std::vector<std::string> Image_Names(const std::string& url) {
    vek::catalog::Directory_Wide_Access directory =
        vek::server::C()->Get_Directory(url);
    vek::catalog::IC list = directory->Get_ImageList();
    std::vector<std::string> names;
    for (const auto& image : list.Col()) names.push_back(image->Get_Name());
    return names;
  }

 private:
  bool initialised_ = false;
  web::Server server_;
};

}  // namespace catalog_site

#endif  // TESTS_SERVER_CATALOG_SITE_H_
