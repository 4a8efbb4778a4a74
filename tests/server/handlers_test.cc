/*
 * Tests of the server's request handlers: right checks by comma-separated regular expressions, the
 * cap on thumbnail budgets, directory and picture pages drawn through templates, thumbnail sizes
 * and the build queue, full-size files, the move of a directory to its path with "/", the
 * plain-text listing, and what each account may see and open. Plain tests call the handler
 * functions directly, with a session built by Session_Of. Fixture tests go over HTTP through
 * clients of the Site_Test site, one client per account. The tree, the stored thumbnails, the
 * thumbnail build counts and stop, and the log flags are process-wide, so the tests read them
 * through the same shared calls the server uses.
 */
#include "server/handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/processors.h"
#include "catalog/dbm_storage.h"
#include "catalog/thumbnail.h"
#include "catalog_site.h"
#include "server/session.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "web/parameters.h"
#include "web/response.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

using catalog_site::Site_Test;
using catalog_site::Tree;
namespace fs = std::filesystem;

// The exact Cache-Control header of a full-size picture; thumbnails are expected to carry no
// Cache-Control header at all.
constexpr char kFull_Size_Cache_Control[] = "no-cache, max-age=0, s-maxage=0";

// Width and height from a JPEG's header.
std::pair<long, long> Jpeg_Size(const std::string& bytes) {
  // The probe file sits beside the thumbnail directory, not in it, and is removed once its header
  // has been read, so every call writes and reads the same path.
  const fs::path file = Tree::Get().Thumbnails().parent_path() / "probe.jpg";
  catalog_site::Write_File(file, bytes);
  tarsel::Jpeg_Decoder decoder = tarsel::Open_Jpeg(file.string(), 1);
  tarsel::Dimension width = 0;
  tarsel::Dimension height = 0;
  tarsel::Jpeg_Type type;
  tarsel::Get_Image_Info(decoder, width, height, type);
  tarsel::Close_Jpeg(decoder);
  fs::remove(file);
  return {width, height};
}

// Every separator closes a field, so empty text gives one empty field and a trailing separator
// gives an empty last one: "a|b|" finds '|' at 1 ("a"), at 3 ("b"), then npos, and substr(4, npos
// - 4) yields "".
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(separator, from);
    parts.push_back(text.substr(from, at - from));
    if (at == std::string::npos) return parts;
    from = at + 1;
  }
}

// The separator is left out only while the text built so far is empty, so empty leading parts
// vanish: {"", "a"} gives "a", not ", a".
std::string Join(const std::vector<std::string>& parts,
                 const std::string& separator) {
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

// Starts from Null_Session and sets only the user's name, password and allowed expression, so the
// selections are empty until a test adds some; this lets a test call a handler directly without
// going over HTTP.
vek::server::session::Session_Type Session_Of(
    const catalog_site::Account& account) {
  vek::server::session::Session_Type session =
      vek::server::session::Null_Session;
  session.User = {account.name, account.password, account.allowed};
  return session;
}

// Each request of these tests is made as the admin account, which the rights tests below show may
// open /private/ as well.
class CatalogHandlersTest : public Site_Test {
 protected:
  void SetUp() override {
    Site_Test::SetUp();
    admin_ = Client(catalog_site::kAdmin);
  }

  // A transport failure is only an expectation here, reported with its target; the result is
  // returned anyway so that the caller's ASSERT_TRUE stops the case.
  httplib::Result Get(const std::string& target) {
    httplib::Result result = admin_->Get(target);
    EXPECT_TRUE(result) << target << ": " << httplib::to_string(result.error());
    return result;
  }

  std::unique_ptr<httplib::Client> admin_;
};

// CheckRight returns true when it refuses. The cases show that an expression may match anywhere in
// the URL unless anchored, that matching is case-sensitive and works on bytes, that fields are
// split at commas with their blanks kept (" ^/public/" cannot match "/public/"), and that an empty
// expression refuses.
TEST(CheckRightTest, ExpressionsMatchAnyPartCaseSensitively) {
  struct Case {
    const char* allowed;
    const char* url;
    bool refused;
  } cases[] = {
      {".*", "/anything/at/all/", false},
      {".*", "", false},
      {"2007", "/photos/2007/summer/", false},
      {"^/2007/", "/2007/", false},
      {"^/2007/", "/2007/summer/", false},
      {"^/2007/", "/photos/2007/", true},
      {"^/a/$", "/a/", false},
      {"^/a/$", "/a/b/", true},
      {"^/Public/", "/public/", true},
      {"^/x/,^/public/", "/public/", false},
      {"^/x/, ^/public/", "/public/", true},  // the blank is part of it
      {"", "/public/", true},
      {"^/x/|^/y/", "/y/z/", false},
      {"^/(a|b)/[0-9]+/", "/b/2007/", false},
      {"^/(a|b)/[0-9]+/", "/c/2007/", true},
      {"^/caf\xe9/", "/caf\xe9/", false},  // bytes, not UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.allowed << " on " << c.url);
    // Built with a status and body of its own, so that the test can tell whether CheckRight left
    // the response alone (accepted) or overwrote it with the 403 page (refused).
    web::Response response = web::Response::Build("x/keep", "kept", 201);
    const bool refused =
        vek::server::CheckRight(c.allowed, c.url, response, false);
    EXPECT_EQ(refused, c.refused);
    if (c.refused) {
      EXPECT_EQ(response.Status(), 403);
      EXPECT_EQ(response.Content_Type(), "text/html");
      EXPECT_EQ(response.Body(), "forbidden access");
    } else {
      EXPECT_EQ(response.Status(), 201);
      EXPECT_EQ(response.Body(), "kept");
    }
  }
}

// An empty field is skipped rather than taken as a pattern matching everything: "," and ",,"
// refuse every URL, and "^/a/,,^/b/" accepts only paths under /a/ or /b/.
TEST(CheckRightTest, EmptyFieldsAreSkipped) {
  struct Case {
    const char* allowed;
    const char* url;
    bool refused;
  } cases[] = {
      {"^/public/,", "/private/", true},
      {"^/public/,", "/public/", false},
      {",^/public/", "/private/", true},
      {"^/a/,,^/b/", "/c/", true},
      {"^/a/,,^/b/", "/b/", false},
      {",", "/anything/", true},
      {",,", "/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.allowed << " on " << c.url);
    web::Response response;
    EXPECT_EQ(vek::server::CheckRight(c.allowed, c.url, response, false),
              c.refused);
  }
}

// The cases agree with a cap equal to the larger of 2000000 and the largest scale: with the
// defaults 2000000 passes and 2000001 throws, while with {20000, 3000000} 3000000 and 2500000 pass
// and 3000001 throws. An accepted budget is returned unchanged.
TEST(CheckBudgetTest, RequestBudgetsAreCappedUnlessAScale) {
  const std::vector<int> defaults = {600000, 200000, 50000, 20000, 10000};
  const std::vector<int> large = {20000, 3000000};
  struct Case {
    const std::vector<int>* scales;
    int budget;
    bool allowed;
  } cases[] = {
      {&defaults, 600000, true},    // a scale
      {&defaults, 1500000, true},   // under the cap
      {&defaults, 2000000, true},   // the large selection page
      {&defaults, 2000001, false},  // over the cap
      {&defaults, 2147483647, false},
      {&large, 3000000, true},  // the largest scale is the cap
      {&large, 2500000, true},
      {&large, 3000001, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    if (c.allowed) {
      EXPECT_EQ(vek::server::Check_Budget(c.budget, *c.scales), c.budget);
    } else {
      EXPECT_THROW(vek::server::Check_Budget(c.budget, *c.scales),
                   vek::server::Budget_Too_Large);
    }
  }
}

// Checked twice, so that an expression that fails to compile throws again on the second call
// rather than being passed over.
TEST(CheckRightTest, InvalidExpressionRaisesEveryTime) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    web::Response response;
    EXPECT_THROW(vek::server::CheckRight("^/ok/,(", "/other/", response, false),
                 vek::server::Invalid_Expression);
  }
  // A valid field before it that matches ends the check first.
  web::Response response;
  // Fields are tried from left to right, so "^/ok/" matches "/ok/" and the check ends before "("
  // is ever compiled.
  EXPECT_FALSE(vek::server::CheckRight("^/ok/,(", "/ok/", response, false));
}

// Four threads check the same seven expressions at once. A URL is refused exactly when its digit
// differs from the expression's: thread 0 always matches, while thread 3 at i = 5 checks "^/t5/"
// against "/t1/" and must be refused.
TEST(CheckRightTest, SharedExpressionsFromManyThreads) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int thread_index = 0; thread_index < 4; ++thread_index) {
    threads.emplace_back([&wrong, thread_index] {
      for (int i = 0; i < 200; ++i) {
        web::Response response;
        const std::string allowed = "^/t" + std::to_string(i % 7) + "/";
        const std::string url =
            "/t" + std::to_string((i + thread_index) % 7) + "/";
        const bool refused =
            vek::server::CheckRight(allowed, url, response, false);
        // Mismatches are counted in an atomic and checked once all threads have joined, instead of
        // expecting inside each worker.
        if (refused != (i % 7 != (i + thread_index) % 7)) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The default page is given for the directory itself and for "list" in any case. Sub-directories
// come in byte order, so "A" (65) precedes "a" (97).
TEST_F(CatalogHandlersTest, DirectoryPageListsDirectoriesPicturesAndForm) {
  const std::vector<std::string> images = Image_Names("/public/");
  ASSERT_EQ(images.size(), 3u);
  for (const char* target :
       {"/public/", "/public/list", "/public/List", "/public/LIST"}) {
    SCOPED_TRACE(target);
    httplib::Result result = Get(target);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("Content-Type"), "text/html");
    const std::string& page = result->body;
    // Sub-directories sorted by byte code; the hidden one is not shown.
    const std::size_t at_A = page.find("href=\"A/\"");
    const std::size_t at_a = page.find("href=\"a/\"");
    const std::size_t at_b = page.find("href=\"b/\"");
    ASSERT_NE(at_A, std::string::npos);
    ASSERT_NE(at_a, std::string::npos);
    ASSERT_NE(at_b, std::string::npos);
    EXPECT_LT(at_A, at_a);
    EXPECT_LT(at_a, at_b);
    EXPECT_THAT(page, Not(HasSubstr(".hidden")));
    // Pictures in catalogue order, with their thumbnails, links and boxes.
    std::size_t previous = 0;
    for (std::size_t i = 0; i < images.size(); ++i) {
      const std::string& name = images[i];
      const std::size_t at = page.find("src=\"" + name + "?size=20000\"");
      ASSERT_NE(at, std::string::npos) << name;
      EXPECT_GT(at, previous);
      previous = at;
      EXPECT_THAT(page, HasSubstr("href=\"" + name + "?template=image.tpl\""));
      // The hidden inputs are numbered from 1 in catalogue order, so the first picture is "img_1".
      EXPECT_THAT(page, HasSubstr("name=\"img_" + std::to_string(i + 1) +
                                  "\" value=\"" + name + "\""));
    }
    EXPECT_THAT(page, HasSubstr("<form name=\"selection\" action=\"selection\""
                                " method=\"POST\">"));
    EXPECT_THAT(page, HasSubstr("name=\"newselection\""));
    EXPECT_THAT(page, HasSubstr("name=\"cmd\" value=\"create\""));
    // No selection yet: no list box, no add, no send.
    EXPECT_THAT(page, Not(HasSubstr("value=\"add\"")));
    EXPECT_THAT(page, Not(HasSubstr("value=\"send\"")));
  }
}

// Only the last element of the template parameter is kept, so "../../probe.tpl" is served as
// probe.tpl. Each field that probe.tpl prints is listed, one after another, joined by ", ".
TEST_F(CatalogHandlersTest, TemplateParameterKeepsOnlyTheLastElement) {
  httplib::Result result = Get("/public/?template=../../probe.tpl");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  const std::vector<std::string> images = Image_Names("/public/");
  std::string joined;
  for (const std::string& name : images) {
    joined += (joined.empty() ? "" : ", ") + name;
  }
  EXPECT_EQ(result->body,
            "URI=/public/|DIRS=A, a, b|IMAGES=" + joined + "|SELECTIONS=|N=3");

  result = Get("/empty/?template=probe.tpl");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->body, "URI=/empty/|DIRS=|IMAGES=|SELECTIONS=|N=0");
}

// Refused as a request that asks for what cannot be; the first refusal of
// the minute is logged (the others are counted).
TEST_F(CatalogHandlersTest, ConfigurationFileIsNeverATemplate) {
  // Captures the log for the whole loop; the identifier only needs to be written once across the
  // three refusals.
  test_support::Log_Capture log;
  for (const char* target :
       {"/public/?template=pelmor.xml", "/public/?template=x/PELMOR.XML",
        "/public/IMG_1.jpg?template=pelmor.xml"}) {
    SCOPED_TRACE(target);
    // The page handler and the picture handler refuse the configuration file alike, whatever case
    // its name is given in and whatever directory part comes before it.
    httplib::Result result = Get(target);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 400);
    EXPECT_THAT(result->body, Not(HasSubstr("hush")));
    EXPECT_THAT(result->body, HasSubstr("is not a template (.tpl)"));
  }
  EXPECT_THAT(log.Text(), HasSubstr("VEK.SERVER.PAGE.FORBIDDEN_TEMPLATE"));
}

TEST_F(CatalogHandlersTest, SelectionsShowOnTheDirectoryPage) {
  // Selections are put straight into the session, which the HTTP client could not do without
  // posting forms. Their names come back sorted, "Best" before "zoo".
  vek::server::session::Session_Type session = Session_Of(catalog_site::kAdmin);
  session.Sel.Set_Selection("zoo", {});
  session.Sel.Set_Selection("Best", {});
  web::Parameter_List parameters;
  parameters.Add("template", "probe.tpl");
  web::Response response;
  ASSERT_TRUE(vek::server::Directory_Handler("/empty/", "", parameters,
                                             response, session, false));
  EXPECT_EQ(response.Body(),
            "URI=/empty/|DIRS=|IMAGES=|SELECTIONS=Best, zoo|N=0");

  // Without a template parameter the default page is drawn; since the session now has selections,
  // it shows the list box and the add and send buttons.
  const web::Parameter_List none;
  web::Response page;
  ASSERT_TRUE(vek::server::Directory_Handler("/public/", "", none, page,
                                             session, false));
  EXPECT_THAT(page.Body(), HasSubstr("<option value=\"Best\">Best</option>"));
  EXPECT_THAT(page.Body(), HasSubstr("name=\"cmd\" value=\"add\""));
  EXPECT_THAT(page.Body(), HasSubstr("name=\"cmd\" value=\"send\""));
}

// The probe template prints the neighbours of each picture. The first picture has no previous one
// and the last has no next, so those fields stay empty.
TEST_F(CatalogHandlersTest, PicturePageLinksPreviousAndNext) {
  const std::vector<std::string> images = Image_Names("/public/");
  ASSERT_EQ(images.size(), 3u);
  for (std::size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE(images[i]);
    // The guards keep the index inside the vector at both ends.
    const std::string previous = i > 0 ? images[i - 1] : "";
    const std::string next = i + 1 < images.size() ? images[i + 1] : "";
    httplib::Result result =
        Get("/public/" + images[i] + "?template=probe_image.tpl");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->get_header_value("Content-Type"), "text/html");
    EXPECT_EQ(result->body, "URI=/public/|IMAGE=" + images[i] + "|PREVIOUS=" +
                                previous + "|NEXT=" + next + "|SELECTIONS=");

    // image.tpl shows the picture at 600000 pixels and each neighbour that exists at 10000, with a
    // title link only where that neighbour is present.
    result = Get("/public/" + images[i] + "?template=image.tpl");
    ASSERT_TRUE(result);
    const std::string& page = result->body;
    EXPECT_THAT(page, HasSubstr("src=\"" + images[i] + "?size=600000\""));
    EXPECT_THAT(page, HasSubstr("<a href=\"" + images[i] + "\">"));
    EXPECT_EQ(page.find("title=\"&lt;&lt; Previous\"") != std::string::npos,
              !previous.empty());
    EXPECT_EQ(page.find("title=\"Next &gt;&gt;\"") != std::string::npos,
              !next.empty());
    if (!previous.empty()) {
      EXPECT_THAT(page, HasSubstr("src=\"" + previous + "?size=10000\""));
    }
    if (!next.empty()) {
      EXPECT_THAT(page, HasSubstr("src=\"" + next + "?size=10000\""));
    }
  }
  // A directory with a single picture gives neither a previous nor a next picture.
  httplib::Result only = Get("/single/only.jpg?template=probe_image.tpl");
  ASSERT_TRUE(only);
  EXPECT_EQ(only->body,
            "URI=/single/|IMAGE=only.jpg|PREVIOUS=|NEXT=|SELECTIONS=");
}

// Width times height lands close to the budget, on either side of it: 173×115 = 19895 for 20000,
// 949×632 = 599768 for 600000, 122×82 = 10004 for 10000. IMG_2 is upright, so its width and height
// trade places.
TEST_F(CatalogHandlersTest, ThumbnailSizesOfTheWorkedExamples) {
  struct Case {
    const char* picture;
    int budget;
    long width;
    long height;
  } cases[] = {
      {"IMG_1.jpg", 20000, 173, 115}, {"IMG_1.jpg", 600000, 949, 632},
      {"IMG_1.jpg", 10000, 122, 82},  {"IMG_1.jpg", 50000, 274, 183},
      {"IMG_2.JPG", 20000, 115, 173}, {"IMG_3.jpg", 600000, 894, 671},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.picture << "@" << c.budget);
    httplib::Result result = Get(std::string("/public/") + c.picture +
                                 "?size=" + std::to_string(c.budget));
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200) << result->body.substr(0, 300);
    EXPECT_EQ(result->get_header_value("Content-Type"), "image/jpeg");
    // Thumbnails are sent without a Cache-Control header, unlike the full-size file at 673.
    EXPECT_FALSE(result->has_header("Cache-Control"));
    EXPECT_EQ(Jpeg_Size(result->body), std::make_pair(c.width, c.height));
  }
}

// "small", an empty size, "small" followed by a second size, and a template parameter next to a
// size all give the same bytes as size 50000.
TEST_F(CatalogHandlersTest, SmallAndEmptyAreFiftyThousand) {
  httplib::Result reference = Get("/public/IMG_3.jpg?size=50000");
  ASSERT_TRUE(reference);
  ASSERT_EQ(reference->status, 200);
  for (const char* query : {"?size=small", "?size=", "?size=small&size=10",
                            "?size=50000&template=image.tpl"}) {
    SCOPED_TRACE(query);
    httplib::Result result = Get(std::string("/public/IMG_3.jpg") + query);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("Content-Type"), "image/jpeg");
    // Compared with EXPECT_TRUE so that a failure does not print two binary bodies.
    EXPECT_TRUE(result->body == reference->body);
  }
  // A number may have blanks around it and a sign.
  vek::server::session::Session_Type session = Session_Of(catalog_site::kAdmin);
  // Given through a parameter list to the handler directly, these values reach the size parse
  // exactly as written.
  for (const char* size : {" 50000 ", "+50000"}) {
    SCOPED_TRACE(size);
    web::Parameter_List parameters;
    parameters.Add("size", size);
    web::Response response;
    ASSERT_TRUE(vek::server::Catalog_Handler(
        "/public/", "IMG_3.jpg", parameters, response, session, false));
    EXPECT_TRUE(response.Body() == reference->body);
  }
}

// Every size that is no number of pixels is the request's fault (400), a 0
// too; the first of the minute is logged.
TEST_F(CatalogHandlersTest, BadSizesFailAndTheServerGoesOn) {
  test_support::Log_Capture log;
  for (const char* size :
       {"Small", "abc", "-1", "1.5", "12x", "99999999999", "0", "-0"}) {
    SCOPED_TRACE(size);
    httplib::Result result = Get(std::string("/public/IMG_3.jpg?size=") + size);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 400);
    EXPECT_EQ(result->get_header_value("Content-Type"), "text/html");
    EXPECT_THAT(result->body, StartsWith("<H1>ERROR Report : vek-server: "));
  }
  EXPECT_THAT(log.Text(), HasSubstr("CONSTRAINT_ERROR"));
  httplib::Result result = Get("/public/IMG_3.jpg?size=20000");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
}

using test_support::Gate;

// A picture whose thumbnail builds wait at a gate. One thread at a time.
class Held_Image : public vek::catalog::Image {
 public:
  // The gate is held by reference, so it must outlive the image. Each thread here builds its own
  // image while the gate lives in the test body.
  explicit Held_Image(Gate& gate) : gate_(gate) {}
  std::string Get_Name() const override { return "held.jpg"; }
  std::string Get_Content_Type() const override { return "image/jpeg"; }
  std::unique_ptr<std::istream> Get_Content() const override { return nullptr; }
  std::string Comment() const override { return ""; }
  void Comment(const std::string&) override {}
  images::color::Unbounded_Image Read_Image() const override {
    // Reading the picture goes through Create_Thumbnail as well, so every path that decodes it
    // waits at the gate.
    return Create_Thumbnail(48);
  }
  vek::catalog::Timestamp Get_Timestamp() const override {
    return vek::catalog::To_Timestamp(2007, 6, 15, 12, 30, 0);
  }
  // The budget is ignored; once the gate opens the build returns a small 8×6 image.
  images::color::Unbounded_Image Create_Thumbnail(int) const override {
    gate_.Wait();
    images::color::Unbounded_Image image;
    image.Init(8, 6);
    return image;
  }

 private:
  Gate& gate_;
};

// With every build slot taken and the queue of builds full, a thumbnail
// that needs a build is refused with 503 and "Retry-After: 1", while a
// stored one is still served; so is one whose wait is stopped, as at a stop
// of the server.
TEST_F(CatalogHandlersTest, FullBuildQueueAnswersServiceUnavailable) {
  // Following the comment at 865, the file is dated an hour back so that its thumbnail is stored.
  // The request after it then fills the store, and the later size 20000 requests need no build
  // slot.
  fs::last_write_time(Tree::Get().Pictures() / "public" / "IMG_3.jpg",
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  ASSERT_EQ(Get("/public/IMG_3.jpg?size=20000")->status, 200);  // now stored

  Gate gate;
  // One build slot per processor. With 4 processors there are 20 holders: 4 builds running and 16
  // waiting, which the expectations below take to fill the queue, so any further build is refused.
  const int slots = base::Processors();
  const int holders = slots * 5;  // every slot and every place in the queue
  std::vector<std::thread> threads;
  std::atomic<int> built{0};
  std::atomic<int> stopped{0};
  // If an ASSERT leaves the test early, this destructor still opens the gate and joins every
  // thread. Otherwise the threads would stay blocked, and destroying a joinable std::thread would
  // terminate the process.
  struct Release {
    Gate& gate;
    std::vector<std::thread>& threads;
    ~Release() {
      gate.Open();
      for (auto& thread : threads) thread.join();
    }
  } release{gate, threads};
  for (int k = 0; k < holders; ++k) {
    threads.emplace_back([&] {
      Held_Image image(gate);
      try {
        // A non-empty result means the build ran to its end; Build_Stopped is what a waiting build
        // throws once the waits are stopped.
        if (!vek::thumbnail::Get_Thumbnail("/held/", &image, 1234).empty()) {
          ++built;
        }
      } catch (const vek::thumbnail::Build_Stopped&) {
        ++stopped;
      }
    });
  }
  // Spins until every holder past the slots is queued, or at most 60 seconds, so that a scheduling
  // failure ends as a failed expectation rather than a hang.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (vek::thumbnail::Builds().queued < holders - slots &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  const vek::thumbnail::Build_Counts counts = vek::thumbnail::Builds();
  EXPECT_EQ(counts.running, slots);
  EXPECT_EQ(counts.queued, holders - slots);

  // In this order: the stop lasts until the next start.
  const struct Case {
    const char* what;
    bool stop_waits;
  } cases[] = {
      {"queue full", false},
      {"waits stopped", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Stop_Waiting lasts until the next start, so it must come second: otherwise the "queue full"
    // case would also run with the waits stopped.
    if (c.stop_waits) vek::thumbnail::Stop_Waiting();
    httplib::Result refused = Get("/public/IMG_3.jpg?size=1234");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->get_header_value("Retry-After"), "1");
    httplib::Result stored = Get("/public/IMG_3.jpg?size=20000");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, 200);
    // The stored thumbnail comes back as picture bytes, not as an error page, while the queue is
    // full and after the stop.
    EXPECT_EQ(stored->body.substr(0, 2), "\xff\xd8");
  }

  // Opening the gate lets the running builds finish. The threads are then cleared so that Release,
  // at the end of the test, has none left to join.
  gate.Open();
  for (auto& thread : threads) thread.join();
  threads.clear();
  // The queued ones gave up at the stop; the running ones finished.
  EXPECT_EQ(built.load(), slots);
  EXPECT_EQ(stopped.load(), holders - slots);
  // A free slot is taken at once, stopped or not.
  EXPECT_EQ(Get("/public/IMG_3.jpg?size=1234")->status, 200);
}

// Budgets that are not scales are accepted up to the cap. Larger ones answer 400, with the size
// named in the error heading, and leave the identifier in the log.
TEST_F(CatalogHandlersTest, BudgetsFromTheRequest) {
  struct Case {
    const char* size;
    int status;
  } cases[] = {
      {"600000", 200},      // a configured scale
      {"1000000", 200},     // not a scale, under the cap
      {"2000001", 400},     // over the cap
      {"2147483647", 400},  // the largest integer
  };
  test_support::Log_Capture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    httplib::Result result =
        Get(std::string("/public/IMG_3.jpg?size=") + c.size);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(result->get_header_value("Content-Type"), "image/jpeg");
    } else {
      EXPECT_THAT(result->body,
                  StartsWith(std::string("<H1>ERROR Report : vek-server: "
                                         "size ") +
                             c.size + " is above 2000000 pixels</H1>"));
    }
  }
  EXPECT_THAT(log.Text(), HasSubstr("VEK.SERVER.BUDGET_TOO_LARGE"));
}

// Without a size the picture's own file is sent, byte for byte, with the no-cache header.
TEST_F(CatalogHandlersTest, FullSizePictureIsSentFromItsFileWithoutCaching) {
  httplib::Result result = Get("/public/IMG_3.jpg");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(result->get_header_value("Cache-Control"),
            kFull_Size_Cache_Control);
  EXPECT_TRUE(result->body == catalog_site::Read_File(Tree::Get().Pictures() /
                                                      "public" / "IMG_3.jpg"));

  vek::server::session::Session_Type session = Session_Of(catalog_site::kAdmin);
  const web::Parameter_List none;
  web::Response response;
  // Called directly to look at the response itself: the body is an open file, not a copy of its
  // bytes.
  ASSERT_TRUE(vek::server::Catalog_Handler("/public/", "IMG_2.JPG", none,
                                           response, session, false));
  // The open file, never its bytes: a slow reader costs a descriptor.
  EXPECT_TRUE(response.Body_File().Valid());
  EXPECT_EQ(response.Content_Type(), "image/jpeg");
}

// The extension is matched in any case, and ".JPG" alone counts as a picture name, but the file
// name itself is case-sensitive: "img_1.JPG" is not found next to IMG_1.jpg.
TEST_F(CatalogHandlersTest, PictureRequestsByFileName) {
  struct Case {
    const char* target;
    int status;
    const char* body_part;
  } cases[] = {
      // Not ".jpg": declined by every handler, then no such raw file.
      {"/public/IMG_1.jpeg", 404, ""},
      {"/public/index.html", 404, ""},
      // Pictures by name, any case of the extension, even ".JPG" alone.
      {"/public/missing.jpg", 404, "vek-server:321"},
      {"/public/.JPG", 404, "vek-server:321"},
      {"/public/img_1.JPG", 404, "vek-server:321"},
      {"/public/IMG_2.JPG?size=10000", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    httplib::Result result = Get(c.target);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    // An empty body_part matches any body, so those cases check the status alone.
    EXPECT_THAT(result->body, HasSubstr(c.body_part));
  }
}

// A directory named without its trailing "/" is moved to the path with it,
// the query kept, when the user may open it; anything else is left to the
// raw-file lookup, so that no one learns of a directory refused to them.
TEST_F(CatalogHandlersTest, ADirectoryWithoutItsSlashIsMovedToIt) {
  // alice and top each get their own client, since a session belongs to one account. For top,
  // /public moves to /public/, while /public/a answers 404, the same as the missing /public/zz.
  std::unique_ptr<httplib::Client> alice = Client(catalog_site::kAlice);
  std::unique_ptr<httplib::Client> top = Client(catalog_site::kTop);
  struct Case {
    httplib::Client* client;
    const char* target;
    int status;
    const char* location;
  } cases[] = {
      {admin_.get(), "/public", 301, "/public/"},
      {admin_.get(), "/public/a", 301, "/public/a/"},
      {admin_.get(), "/public/.hidden", 301, "/public/.hidden/"},
      {admin_.get(), "/public?template=probe.tpl", 301,
       "/public/?template=probe.tpl"},
      {admin_.get(), "/missing", 404, ""},
      {admin_.get(), "/public/IMG_3.jpg", 200, ""},
      {alice.get(), "/public/b", 301, "/public/b/"},
      // Refused where it stands, as before.
      {alice.get(), "/private", 403, ""},
      // A directory the user may not open is not told apart from nothing.
      {top.get(), "/public", 301, "/public/"},
      {top.get(), "/public/a", 404, ""},
      {top.get(), "/public/zz", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    httplib::Result result = c.client->Get(c.target);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->get_header_value("Location"), c.location);
    // Following the Location must give the page, which shows that the move points to a path the
    // user may open.
    if (c.status == 301) {
      httplib::Result moved = c.client->Get(c.location);
      ASSERT_TRUE(moved);
      EXPECT_EQ(moved->status, 200);
    }
  }
}

// The listing is two lines, separated by "\r" with no "\n". Each line starts with a five-character
// prefix ("DIRS:" or "IMGS:"), hence substr(5), followed by names separated by "|". The
// directories are compared without order, and the hidden one is absent; the pictures come in
// catalogue order.
TEST_F(CatalogHandlersTest, ListingFormat) {
  httplib::Result result = Get("/API/public/");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->get_header_value("Content-Type"), "text/plain");
  const std::vector<std::string> lines = Split(result->body, '\r');
  ASSERT_EQ(lines.size(), 2u) << result->body;
  EXPECT_THAT(result->body, Not(HasSubstr("\n")));
  ASSERT_THAT(lines[0], StartsWith("DIRS:"));
  ASSERT_THAT(lines[1], StartsWith("IMGS:"));
  EXPECT_THAT(Split(lines[0].substr(5), '|'),
              UnorderedElementsAre("a", "A", "b"));
  EXPECT_EQ(Split(lines[1].substr(5), '|'), Image_Names("/public/"));

  // The "/api" prefix is matched in any case, and a name after the directory ("anything.jpg",
  // "LIST") does not change the listing.
  for (const char* target :
       {"/api/public/", "/API/public/anything.jpg", "/Api/public/LIST"}) {
    SCOPED_TRACE(target);
    httplib::Result same = Get(target);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->body, result->body);
  }

  httplib::Result empty = Get("/API/empty/");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, "DIRS:\rIMGS:");

  // The root lists its four directories and no pictures.
  httplib::Result root = Get("/api/");
  ASSERT_TRUE(root);
  const std::vector<std::string> root_lines = Split(root->body, '\r');
  ASSERT_EQ(root_lines.size(), 2u);
  EXPECT_THAT(Split(root_lines[0].substr(5), '|'),
              UnorderedElementsAre("public", "single", "private", "empty"));
  EXPECT_EQ(root_lines[1], "IMGS:");
}

// A name holding one of the listing's separators would forge an entry or a
// line: it is left out, with a debug line, and the format stays.
TEST(TextListingTest, NamesHoldingASeparatorAreLeftOut) {
  test_support::Temp_Dir dir;
  // Two directory names hold a line break, and two file names hold "\r" or "|". The files hold no
  // picture at all, yet x.jpg is listed, so the listing does not read their contents.
  for (const char* directory : {"d\rIMGS:fake.jpg", "line\nbreak", "ok"}) {
    fs::create_directory(dir.Path() / directory);
  }
  for (const char* picture : {"a|b.jpg", "c\r.jpg", "x.jpg"}) {
    catalog_site::Write_File(dir.Path() / picture, "not read");
  }
  vek::filecatalog::Catalog_Access catalog =
      vek::filecatalog::Init(nullptr, dir.Path().string());
  vek::catalog::Directory_Wide_Access root = catalog->Get_Directory("/");
  ASSERT_NE(root, nullptr);
  test_support::Log_Capture log;
  // Debug_Log is process-wide, so it is set only around the call and then put back.
  const bool debug = vek::log::Debug_Log;
  vek::log::Debug_Log = true;
  const web::Response listing =
      vek::server::text_handler::Dir_Handler(root.get());
  vek::log::Debug_Log = debug;
  EXPECT_EQ(listing.Body(), "DIRS:ok\rIMGS:x.jpg");
  const std::string written = log.Text();
  // The log line writes "\r" and "\n" as backslash escapes, which is why the expected text holds a
  // backslash followed by "r" or "n".
  for (const char* told : {"name with a separator left out: d\\rIMGS:fake.jpg",
                           "name with a separator left out: line\\nbreak",
                           "name with a separator left out: a|b.jpg",
                           "name with a separator left out: c\\r.jpg"}) {
    EXPECT_THAT(written, HasSubstr(told));
  }
}

// The same site, with a fresh client made for each case's account.
class CatalogRightsTest : public Site_Test {};

// A refused request answers 403 whether or not the target exists ("/private/x.jpg",
// "/private/index.html"), so the right is checked before the catalogue is asked. kTwoRules may
// open a picture in /private/ but not /public/.
TEST_F(CatalogRightsTest, RestrictedUsersGetForbiddenAccess) {
  struct Case {
    const catalog_site::Account* account;
    const char* target;
    bool refused;
  } cases[] = {
      {&catalog_site::kAlice, "/public/", false},
      {&catalog_site::kAlice, "/public/IMG_3.jpg?size=small", false},
      {&catalog_site::kAlice, "/API/public/", false},
      {&catalog_site::kAlice, "/private/", true},
      {&catalog_site::kAlice, "/private/list", true},
      {&catalog_site::kAlice, "/private/x.jpg", true},
      {&catalog_site::kAlice, "/private/x.jpg?size=small", true},
      {&catalog_site::kAlice, "/private/index.html", true},
      {&catalog_site::kAlice, "/", true},
      {&catalog_site::kAlice, "/API/private/", true},
      {&catalog_site::kAlice, "/api/", true},
      {&catalog_site::kTwoRules, "/private/x.jpg", false},
      {&catalog_site::kTwoRules, "/public/", true},
      {&catalog_site::kAdmin, "/private/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.account->name << " " << c.target);
    auto client = Client(*c.account);
    httplib::Result result = client->Get(c.target);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.refused ? 403 : 200);
    if (c.refused) {
      EXPECT_EQ(result->get_header_value("Content-Type"), "text/html");
      EXPECT_EQ(result->body, "forbidden access");
    } else {
      EXPECT_NE(result->body, "forbidden access");
    }
  }
}

// Every spelling of a path with runs of "/" is the one path: alice's
// right "^/public/" lets them all in, the catalogue finds the one
// directory, and the thumbnail is stored once, under the one key.
TEST_F(CatalogRightsTest, RunsOfSlashesAreOnePath) {
  // A picture written lately is not stored yet.
  fs::last_write_time(Tree::Get().Pictures() / "public" / "IMG_3.jpg",
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  auto client = Client(catalog_site::kAlice);
  struct Case {
    const char* reference;
    std::vector<std::string> spellings;
  } cases[] = {
      {"/public/IMG_3.jpg?size=10000",
       {"//public/IMG_3.jpg?size=10000", "/public//IMG_3.jpg?size=10000",
        "/public///IMG_3.jpg?size=10000", "///public////IMG_3.jpg?size=10000",
        "/public/%2F/IMG_3.jpg?size=10000"}},
      {"/public/a/?template=probe.tpl",
       {"//public//a/?template=probe.tpl", "/public/a///?template=probe.tpl"}},
  };
  for (const Case& c : cases) {
    httplib::Result reference = client->Get(c.reference);
    ASSERT_TRUE(reference);
    ASSERT_EQ(reference->status, 200);
    ASSERT_NE(reference->body, "forbidden access");
    for (const std::string& spelling : c.spellings) {
      SCOPED_TRACE(spelling);
      httplib::Result result = client->Get(spelling);
      ASSERT_TRUE(result);
      EXPECT_EQ(result->status, 200);
      EXPECT_TRUE(result->body == reference->body);
    }
  }
  // The store of budget 10000 holds the picture under its plain key only; none of the spellings
  // with runs of "/" became a key.
  vek::dbmstorage::File_Type thumbnails;
  thumbnails.Open(vek::thumbnail::Thumbnail_File_Name(
                      Tree::Get().Thumbnails().string(), 10000),
                  true);
  EXPECT_TRUE(thumbnails.Exists("/public/IMG_3.jpg"));
  for (const char* key : {"//public/IMG_3.jpg", "/public//IMG_3.jpg",
                          "/public///IMG_3.jpg", "//public////IMG_3.jpg"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(thumbnails.Exists(key));
  }
}

// A page and a listing name only the sub-directories whose own path the
// account may open, and every one of those; pictures are checked with their
// directory's path, which the page has passed, so all of them show.
TEST_F(CatalogRightsTest, PagesAndListingsNameOnlyWhatTheAccountMayOpen) {
  struct Case {
    const char* allowed;
    const char* path;
    const char* page_dirs;  // sorted, as the page gives them
    std::vector<std::string> listing_dirs;
  } cases[] = {
      {".*",
       "/",
       "empty, private, public, single",
       {"empty", "private", "public", "single"}},
      {"^/$,^/public/", "/", "public", {"public"}},
      {"^/$,^/public/", "/public/", "A, a, b", {"A", "a", "b"}},
      // A directory below a refused one cannot be reached by browsing.
      {"^/$,^/public/a/", "/", "", {}},
      {"^/public/$,^/public/a", "/public/", "a", {"a"}},
      {"^/public/$,^/public/[Ab]/", "/public/", "A, b", {"A", "b"}},
      {"^/$,private", "/", "private", {"private"}},
      {"^/$,,^/empty/", "/", "empty", {"empty"}},
      {"^/$,^/(public|single)/$", "/", "public, single", {"public", "single"}},
      {"/",
       "/",
       "empty, private, public, single",
       {"empty", "private", "public", "single"}},
  };
  web::Parameter_List probe;
  probe.Add("template", "probe.tpl");
  const web::Parameter_List none;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.allowed << " " << c.path);
    vek::server::session::Session_Type session =
        Session_Of({"someone", "pw", c.allowed});
    const std::vector<std::string> pictures = Image_Names(c.path);
    web::Response page;
    ASSERT_TRUE(vek::server::Directory_Handler(c.path, "", probe, page, session,
                                               false));
    EXPECT_THAT(page.Body(),
                HasSubstr(std::string("|DIRS=") + c.page_dirs +
                          "|IMAGES=" + Join(pictures, ", ") + "|"));

    web::Response listing;
    ASSERT_TRUE(vek::server::Text_Handler(std::string("/API") + c.path, "",
                                          none, listing, session, false));
    const std::vector<std::string> lines =
        Split(std::string(listing.Body()), '\r');
    ASSERT_EQ(lines.size(), 2u) << listing.Body();
    std::vector<std::string> listed = Split(lines[0].substr(5), '|');
    // Split of an empty field list gives {""}; it is cleared so that an empty listing compares
    // equal to {}.
    if (listed == std::vector<std::string>{""}) listed.clear();
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, c.listing_dirs);
    EXPECT_EQ(lines[1], "IMGS:" + Join(pictures, "|"));

    // Shown exactly when the account may open it.
    vek::catalog::Directory_Wide_Access directory =
        vek::server::C()->Get_Directory(c.path);
    const vek::catalog::DC subs = directory->Get_SubDirList();
    for (const auto& sub : subs.Col()) {
      const std::string name = sub->Get_Name();
      SCOPED_TRACE(name);
      web::Response opened;
      ASSERT_TRUE(vek::server::Directory_Handler(c.path + name + "/", "", none,
                                                 opened, session, false));
      const bool may_open = opened.Body() != "forbidden access";
      EXPECT_EQ(std::count(listed.begin(), listed.end(), name), may_open);
    }
    // Pictures are checked against the directory's path, which the page has already passed, so
    // none of them may be forbidden.
    for (const std::string& image : pictures) {
      SCOPED_TRACE(image);
      web::Response opened;
      ASSERT_TRUE(vek::server::Catalog_Handler(c.path, image, none, opened,
                                               session, false));
      EXPECT_NE(opened.Body(), "forbidden access");
    }
  }
  // The public user's expression is not checked entry by entry.
  EXPECT_FALSE(vek::server::Openable_Sub_Directories(".*", "/"));
  EXPECT_TRUE(vek::server::Openable_Sub_Directories("^/$", "/"));
}

// kBroken's expression does not compile. The page, the listing and the picture all answer 500, and
// since the log is captured anew for each target, each request must write the identifier itself.
TEST_F(CatalogRightsTest, InvalidExpressionGivesTheErrorPage) {
  auto client = Client(catalog_site::kBroken);
  for (const char* target : {"/public/", "/API/public/", "/public/x.jpg"}) {
    SCOPED_TRACE(target);
    test_support::Log_Capture log;
    httplib::Result result = client->Get(target);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 500);
    EXPECT_THAT(result->body, HasSubstr("does not compile"));
    EXPECT_THAT(log.Text(), HasSubstr("VEK.SERVER.INVALID_EXPRESSION"));
  }
}

}  // namespace
