/*
 * Tests the selection handler's choice of requests, its commands and the session changes or
 * refusals each one makes. SelectionFixture supplies the session_, Start, Root, Stored and Call,
 * which runs the handler for a directory and parameters and returns whether it treated the request
 * and the response. Many tests first write tag templates to the root so the body shows the exact
 * tables given to the engine. Later tests check caps on pictures, selections, name and URL lengths
 * and record bytes, folders a user is refused, template choice, and the road through the web
 * server, including cross-site refusal.
 */
#include "server/selection_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/exception.h"
#include "front_end_test_support.h"
#include "selection_test_support.h"
#include "server/page.h"
#include "server/page_builder.h"
#include "server/request_handler.h"
#include "server/server.h"
#include "templates/templates.h"
#include "web/server.h"

namespace {

using front_end_test::Log_Capture;
using front_end_test::Write_File;
using selection_test::Pairs;
using selection_test::SelectionFixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
namespace sh = vek::server::selectionhandler;

// Templates on disk that show their tags plainly, so the tables given to
// the engine can be compared exactly.
void Write_Tag_Templates(const std::filesystem::path& root) {
  // Vector tags render joined by ", " and 'Length gives their count, so the body shows both the
  // items and how many there are.
  Write_File(root / "selection.tpl",
             "uri=@_URI_@ name=@_SELECTION_NAME_@ images=@_IMAGES_@ n="
             "@_IMAGES'Length_@ links=@_LINKS_@");
  Write_File(root / "selectionlist.tpl",
             "uri=@_URI_@ selections=@_SELECTIONS_@ n=@_SELECTIONS'Length_@");
  Write_File(root / "redirect.tpl",
             "message=@_REDIRECT_MESSAGE_@ target=@_REDIRECT_@");
}

class SelectionHandlerTest : public SelectionFixture {};

// Any spelling of "selection" in any letter case is treated as a selection request.
TEST_F(SelectionHandlerTest, TakesOnlyTheFileNameSelectionInAnyCase) {
  Start();
  for (const char* name :
       {"selection", "Selection", "SELECTION", "SeLeCtIoN"}) {
    SCOPED_TRACE(name);
    selection_test::Outcome out = Call("/a/", {{"list", ""}}, name);
    EXPECT_TRUE(out.treated);
    EXPECT_EQ(out.response.Content_Type(), "text/html");
  }
  session_.Sel.Set_Selection("kept", {});
  const vek::server::session::Session_Type before = session_;
  for (const char* name :
       {"selections", "selection.tpl", "", "x.jpg", "list"}) {
    SCOPED_TRACE(name);
    web::Response response = web::Response::Build("text/x-marker", "untouched");
    // For other file names, the treated flag given in is returned as it was, whether false or
    // true. Neither the response nor the session is touched.
    for (bool treated : {false, true}) {
      EXPECT_EQ(sh::Selection_Handler(
                    "/a/", name,
                    selection_test::Parameters({{"cmd", "create"},
                                                {"newselection", "n"},
                                                {"img_1", "x.jpg"}}),
                    response, session_, treated),
                treated);
    }
    EXPECT_EQ(response.Body(), "untouched");
    EXPECT_EQ(session_, before);
  }
}

// Without cmd, list or add the answer is "unknown request ... ". Commands are matched
// case-sensitively, so "ADD" and an empty cmd are unsupported. name with add answers "selection
// added" even when list is present.
TEST_F(SelectionHandlerTest, PlainTextAnswers) {
  Start();
  session_.Sel.Set_Selection("s", {});
  struct Case {
    Pairs parameters;
    const char* body;
  } cases[] = {
      {{}, "unknown request ... "},
      {{{"name", "s"}}, "unknown request ... "},
      {{{"template", "selection.tpl"}}, "unknown request ... "},
      {{{"cmd", "ADD"}}, "unsupported request .."},
      {{{"cmd", ""}, {"list", ""}}, "unsupported request .."},
      {{{"name", "s"}, {"add", "x.jpg"}}, "selection added"},
      {{{"name", "s"}, {"add", "x.jpg"}, {"list", ""}}, "selection added"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    selection_test::Outcome out = Call("/a/", c.parameters);
    EXPECT_TRUE(out.treated);
    EXPECT_EQ(out.response.Status(), 200);
    EXPECT_EQ(out.response.Content_Type(), "text/plain");
    EXPECT_EQ(out.response.Body(), c.body);
    EXPECT_THAT(out.response.Headers(), IsEmpty());
  }
}

TEST_F(SelectionHandlerTest, CreateStoresTickedPicturesInRequestOrder) {
  Write_Tag_Templates(Root());
  Start();
  // Every parameter whose name holds img_ in any case counts, including IMG_2 and box_img_7.
  // Values are joined to the directory in request order, duplicates kept, and size is ignored.
  selection_test::Outcome out = Call("/a/", {{"img_1", "x.jpg"},
                                             {"cmd", "create"},
                                             {"newselection", "trip"},
                                             {"size", "600000"},
                                             {"box_img_7", "y.jpg"},
                                             {"IMG_2", "z.JPG"},
                                             {"img_3", "x.jpg"}});
  EXPECT_TRUE(out.treated);
  EXPECT_EQ(out.response.Content_Type(), "text/html");
  EXPECT_EQ(out.response.Body(),
            "message=images added target=selection?list=&name=trip");
  EXPECT_THAT(Stored("trip"), ElementsAre("/a/x.jpg", "/a/y.jpg", "/a/x.jpg"));

  // A second create of that name replaces it; no ticked picture empties it.
  Call("/a/",
       {{"cmd", "create"}, {"newselection", "trip"}, {"img_1", "z.JPG"}});
  EXPECT_THAT(Stored("trip"), ElementsAre("/a/z.JPG"));
  // Creating with no ticked picture leaves the selection existing but empty.
  Call("/a/", {{"cmd", "create"}, {"newselection", "trip"}});
  EXPECT_THAT(Stored("trip"), IsEmpty());

  // Without "newselection" the name is empty.
  Call("/b/", {{"cmd", "create"}, {"img_9", "q.jpg"}});
  EXPECT_THAT(Stored(""), ElementsAre("/b/q.jpg"));
  // The map holds "trip" and the empty name, so an empty name is a key like any other.
  EXPECT_EQ(session_.Sel.TheMap.size(), 2u);
}

TEST_F(SelectionHandlerTest, RedirectTargetCarriesAnyNameIntact) {
  Write_Tag_Templates(Root());
  Start();
  struct Case {
    const char* name;
    // The expected encoding turns blanks into %20 and encodes "&", "#", "+", "%" and "/", so the
    // name survives as one query value.
    const char* encoded;
  } cases[] = {
      {"trip", "trip"},
      {"a & b", "a%20%26%20b"},
      {"#1+2%", "%231%2B2%25"},
      {"\xc3\xa9t\xc3\xa9/x", "%C3%A9t%C3%A9%2Fx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    selection_test::Outcome out =
        Call("/a/", {{"cmd", "create"}, {"newselection", c.name}});
    EXPECT_EQ(out.response.Body(),
              std::string("message=images added target=selection?list=&name=") +
                  c.encoded);
    EXPECT_EQ(sh::Selection_Page_URL(c.name),
              std::string("selection?list=&name=") + c.encoded);
    EXPECT_TRUE(session_.Sel.Is_Selection_Exist(c.name));
  }
}

TEST_F(SelectionHandlerTest, BuiltInRedirectPageSendsTheBrowserOn) {
  Start();
  selection_test::Outcome out =
      Call("/a/", {{"cmd", "create"}, {"newselection", "<b>&\"x\""}});
  const std::string_view body = out.response.Body();
  EXPECT_THAT(body, HasSubstr("images added"));
  // The name reaches the script percent-encoded: no quote can end the string.
  EXPECT_THAT(body, HasSubstr("%3Cb%3E%26%22x%22\";"));
  EXPECT_THAT(body, Not(HasSubstr("<b>")));
}

TEST_F(SelectionHandlerTest, AddAppendsToAnExistingSelectionOnly) {
  Write_Tag_Templates(Root());
  Start();
  Call("/a/", {{"cmd", "create"}, {"newselection", "s"}, {"img_1", "x.jpg"}});
  selection_test::Outcome out = Call(
      "/a/",
      {{"cmd", "add"}, {"name", "s"}, {"img_1", "y.jpg"}, {"img_2", "x.jpg"}});
  EXPECT_EQ(out.response.Body(),
            "message=images added target=selection?list=&name=s");
  // Add appends in request order after the existing x.jpg, keeping duplicates.
  EXPECT_THAT(Stored("s"), ElementsAre("/a/x.jpg", "/a/y.jpg", "/a/x.jpg"));

  // Nothing ticked: unchanged, still the redirect page.
  out = Call("/a/", {{"cmd", "add"}, {"name", "s"}});
  EXPECT_THAT(out.response.Body(), StartsWith("message=images added"));
  EXPECT_EQ(Stored("s").size(), 3u);

  // An unknown name (or none) raises, naming it, and changes nothing.
  const vek::server::session::Session_Type before = session_;
  for (const Pairs& p :
       {Pairs{{"cmd", "add"}, {"name", "t"}, {"img_1", "x.jpg"}},
        Pairs{{"cmd", "add"}, {"img_1", "x.jpg"}}}) {
    try {
      Call("/a/", p);
      ADD_FAILURE() << "no exception";
    } catch (const vek::server::selectionhandler::Selection_Not_Found& e) {
      // Three pairs mean the case that names "t"; two mean the case without a name.
      EXPECT_EQ(e.Message(), p.size() == 3 ? "no selection named \"t\""
                                           : "no selection named \"\"");
    }
    EXPECT_EQ(session_, before);
  }
}

TEST_F(SelectionHandlerTest, NameAndAddCreatesTheSelectionWhenMissing) {
  Log_Capture log;
  Start();
  // name with add creates the selection when it is missing. The second call, from /b/, appends to
  // it with its own directory.
  EXPECT_EQ(Call("/a/", {{"name", "new"}, {"add", "x.jpg"}}).response.Body(),
            "selection added");
  EXPECT_EQ(Call("/b/", {{"name", "new"}, {"add", "y.jpg"}}).response.Body(),
            "selection added");
  EXPECT_THAT(Stored("new"), ElementsAre("/a/x.jpg", "/b/y.jpg"));
  EXPECT_THAT(log.Text(),
              HasSubstr("DEBUG - [VEK.Server] adding /b/y.jpg to new\n"));
}

TEST_F(SelectionHandlerTest, SelectionsHoldAtMostAThousandPictures) {
  Start();
  const std::size_t kMax =
      vek::server::selectionhandler::kMax_Selection_Pictures;
  // Adds img_0 to img_{count-1} to the given base parameters.
  const auto ticked = [](std::size_t count, Pairs pairs) {
    for (std::size_t i = 0; i < count; ++i) {
      pairs.push_back({"img_" + std::to_string(i), std::to_string(i) + ".jpg"});
    }
    return pairs;
  };
  // Builds a selection holding count copies of the same URL.
  const auto holding = [](std::size_t count) {
    std::vector<std::string> urls;
    for (std::size_t i = 0; i < count; ++i) urls.push_back("/a/x.jpg");
    return selection_test::Sel(urls);
  };
  struct Case {
    const char* what;
    std::size_t held;  // pictures in "s" before the request
    Pairs pairs;
    // For example, held kMax - 2 plus three ticked makes kMax + 1, so the request is refused whole
    // and "s" keeps kMax - 2.
    std::size_t after;  // 0: refused whole
  } cases[] = {
      {"create up to the cap", 0,
       ticked(kMax, {{"cmd", "create"}, {"newselection", "s"}}), kMax},
      {"create past the cap", 0,
       ticked(kMax + 1, {{"cmd", "create"}, {"newselection", "s"}}), 0},
      {"add up to the cap", kMax - 2,
       ticked(2, {{"cmd", "add"}, {"name", "s"}}), kMax},
      {"add past the cap", kMax - 2, ticked(3, {{"cmd", "add"}, {"name", "s"}}),
       0},
      {"one more to a full selection",
       kMax,
       {{"name", "s"}, {"add", "y.jpg"}},
       0},
      {"the last one", kMax - 1, {{"name", "s"}, {"add", "y.jpg"}}, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    session_.Sel.Set_Selection("s", holding(c.held));
    selection_test::Outcome out = Call("/a/", c.pairs);
    EXPECT_TRUE(out.treated);
    if (c.after == 0) {
      EXPECT_EQ(out.response.Content_Type(), "text/plain");
      EXPECT_EQ(out.response.Body(),
                vek::server::selectionhandler::kSelection_Full);
      EXPECT_EQ(Stored("s").size(), c.held);
    } else {
      EXPECT_NE(out.response.Body(),
                vek::server::selectionhandler::kSelection_Full);
      EXPECT_EQ(Stored("s").size(), c.after);
    }
  }
}

// A session full of selections takes no new one, by any command, but its
// selections still take pictures.
TEST_F(SelectionHandlerTest, SessionsHoldAtMostAHundredSelections) {
  Start();
  const std::size_t kMax =
      vek::server::selectionhandler::kMax_Session_Selections;
  struct Case {
    const char* what;
    Pairs pairs;
    bool refused;
  } cases[] = {
      {"create a new one",
       {{"cmd", "create"}, {"newselection", "new"}, {"img_1", "x.jpg"}},
       true},
      {"name and add a new one", {{"name", "new"}, {"add", "x.jpg"}}, true},
      {"create over an old one",
       {{"cmd", "create"}, {"newselection", "s0"}, {"img_1", "x.jpg"}},
       false},
      {"add to an old one",
       {{"cmd", "add"}, {"name", "s1"}, {"img_1", "x.jpg"}},
       false},
      {"name and add to an old one", {{"name", "s2"}, {"add", "x.jpg"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty manager filled to exactly kMax selections, s0 to s(kMax - 1).
    session_.Sel = vek::selection::Null_Manager;
    for (std::size_t i = 0; i < kMax; ++i) {
      session_.Sel.Set_Selection(std::string("s").append(std::to_string(i)),
                                 selection_test::Sel({}));
    }
    selection_test::Outcome out = Call("/a/", c.pairs);
    EXPECT_TRUE(out.treated);
    // The count stays at kMax in every case: refused commands add nothing and accepted ones touch
    // only existing selections.
    EXPECT_EQ(session_.Sel.TheMap.size(), kMax);
    EXPECT_EQ(out.response.Body() ==
                  vek::server::selectionhandler::kToo_Many_Selections,
              c.refused);
    EXPECT_EQ(session_.Sel.Is_Selection_Exist("new"), false);
  }
}

// Each bound of a session's memory, met exactly and passed by one byte: a
// request past it is refused whole with the answer naming the bound.
TEST_F(SelectionHandlerTest, SessionMemoryBounds) {
  Start();
  const std::size_t kURL = sh::kMax_Picture_URL;
  const std::size_t kName = sh::kMax_Selection_Name;
  // A picture name that makes the URL under "/a/" length bytes long.
  const auto picture = [](std::size_t length) {
    // "/a/" is three bytes, so picture(n) yields a URL of exactly n bytes. For example,
    // picture(10) is seven p's.
    return std::string(length - 3, 'p');
  };
  struct Case {
    const char* what;
    Pairs pairs;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"add, URL at the bound",
       {{"cmd", "add"}, {"name", "s"}, {"img_1", picture(kURL)}},
       nullptr},
      {"add, URL past the bound",
       {{"cmd", "add"},
        {"name", "s"},
        {"img_1", "x.jpg"},
        {"img_2", picture(kURL + 1)}},
       sh::kPicture_URL_Too_Long},
      {"create, URL past the bound",
       {{"cmd", "create"}, {"newselection", "t"}, {"img_1", picture(kURL + 1)}},
       sh::kPicture_URL_Too_Long},
      {"name and add, URL at the bound",
       {{"name", "s"}, {"add", picture(kURL)}},
       nullptr},
      {"name and add, URL past the bound",
       {{"name", "s"}, {"add", picture(kURL + 1)}},
       sh::kPicture_URL_Too_Long},
      {"create, name at the bound",
       {{"cmd", "create"}, {"newselection", std::string(kName, 'n')}},
       nullptr},
      {"create, name past the bound",
       {{"cmd", "create"}, {"newselection", std::string(kName + 1, 'n')}},
       sh::kSelection_Name_Too_Long},
      {"name and add, name past the bound",
       {{"name", std::string(kName + 1, 'n')}, {"add", "x.jpg"}},
       sh::kSelection_Name_Too_Long},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    session_.Sel = vek::selection::Null_Manager;
    // Each case starts from one selection "s" holding "/a/x.jpg". An accepted request must change
    // the session and a refused one must leave it equal.
    session_.Sel.Set_Selection("s", selection_test::Sel({"/a/x.jpg"}));
    const vek::server::session::Session_Type before = session_;
    selection_test::Outcome out = Call("/a/", c.pairs);
    EXPECT_TRUE(out.treated);
    if (c.refusal != nullptr) {
      EXPECT_EQ(out.response.Content_Type(), "text/plain");
      EXPECT_EQ(out.response.Body(), c.refusal);
      EXPECT_EQ(session_, before);
    } else {
      EXPECT_NE(session_, before);
    }
  }

  // The record: filled to `room` bytes short of its bound, then one picture
  // whose URL takes exactly that room, or one byte more.
  const std::size_t room = 1000;
  // Empties the session to a single "s", then appends 4000-byte URLs while more than one maximum
  // URL plus the cost of an empty text is left. A last picture of 'l's is sized to take the rest,
  // which keeps it within kURL; the ASSERT confirms the record lands on bytes.
  const auto fill = [this](std::size_t bytes) {
    session_.Sel = vek::selection::Null_Manager;
    session_.Sel.Set_Selection("s", {});
    std::size_t left = bytes - vek::server::session::Record_Bytes(session_);
    vek::selection::ImageSelection pictures;
    while (left > kURL + vek::selection::Text_Bytes("")) {
      pictures.Append("/a/" + std::string(3997, 'f'));
      left -= vek::selection::Text_Bytes(pictures.TheVector.back());
    }
    pictures.Append(std::string(left - vek::selection::Text_Bytes(""), 'l'));
    session_.Sel.Set_Selection("s", pictures);
    ASSERT_EQ(vek::server::session::Record_Bytes(session_), bytes);
  };
  const std::size_t kRecord = vek::server::session::kMax_Record_Bytes;
  const std::size_t url_cost = vek::selection::Text_Bytes("");
  for (const bool name_and_add : {false, true}) {
    for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
      SCOPED_TRACE(testing::Message()
                   << (name_and_add ? "name and add" : "add") << " +" << extra);
      fill(kRecord - room);
      // The URL takes room - url_cost + extra bytes, so with extra 0 the record should land
      // exactly on kRecord, and with extra 1 one byte past it.
      const std::string name = picture(room - url_cost + extra);
      const vek::server::session::Session_Type before = session_;
      selection_test::Outcome out =
          name_and_add
              ? Call("/a/", {{"name", "s"}, {"add", name}})
              : Call("/a/", {{"cmd", "add"}, {"name", "s"}, {"img_1", name}});
      if (extra == 0) {
        EXPECT_EQ(vek::server::session::Record_Bytes(session_), kRecord);
      } else {
        EXPECT_EQ(out.response.Body(), sh::kSession_Full);
        EXPECT_EQ(session_, before);
      }
    }
  }
  // A new selection counts its name and its place too.
  fill(kRecord - 50);
  EXPECT_EQ(
      Call("/a/", {{"cmd", "create"}, {"newselection", "t"}}).response.Body(),
      sh::kSession_Full);
  EXPECT_FALSE(session_.Sel.Is_Selection_Exist("t"));
}

TEST_F(SelectionHandlerTest, RemoveTakesTheFirstEqualURLAndShowsThePage) {
  Write_Tag_Templates(Root());
  Log_Capture log;
  Start();
  session_.Sel.Set_Selection(
      "s", selection_test::Sel({"/a/x.jpg", "/a/y.jpg", "/a/x.jpg"}));
  selection_test::Outcome out = Call(
      "/other/",
      {{"cmd", "remove"}, {"name", "s"}, {"img_2", "/a/x.jpg"}, {"x", "y"}});
  EXPECT_EQ(out.response.Content_Type(), "text/html");
  EXPECT_EQ(out.response.Body(),
            "uri=/other/ name=s images=/a/y.jpg, /a/x.jpg n=2 "
            "links=../a/y.jpg, ../a/x.jpg");
  // The links are relative to /other/, hence the "../a/" prefix.
  EXPECT_THAT(log.Text(), HasSubstr("DEBUG - [Selection] remove /a/x.jpg\n"));

  // A URL that is not held leaves the selection as it was.
  out = Call("/other/", {{"cmd", "remove"}, {"name", "s"}, {"img_1", "x.jpg"}});
  EXPECT_EQ(out.response.Body(),
            "uri=/other/ name=s images=/a/y.jpg, /a/x.jpg n=2 "
            "links=../a/y.jpg, ../a/x.jpg");

  EXPECT_THROW(Call("/", {{"cmd", "remove"}, {"name", "none"}}),
               vek::server::selectionhandler::Selection_Not_Found);
}

TEST_F(SelectionHandlerTest, SelectionPageTemplateChoice) {
  Start();
  session_.Sel.Set_Selection("s", selection_test::Sel({"/a/x.jpg"}));
  struct Case {
    const char* template_value;  // nullptr: no parameter
    const char* marker;
  } cases[] = {
      {nullptr, "/a/x.jpg?size=50000"},
      {"", "/a/x.jpg?size=50000"},
      {"selection_2m.tpl", "/a/x.jpg?size=2000000"},
      {"selection_full.tpl", "at full resolution"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.template_value ? c.template_value : "(absent)");
    Pairs pairs = {{"name", "s"}, {"list", ""}};
    if (c.template_value) pairs.emplace_back("template", c.template_value);
    selection_test::Outcome out = Call("/a/", pairs);
    EXPECT_EQ(out.response.Content_Type(), "text/html");
    EXPECT_THAT(out.response.Body(), HasSubstr(c.marker));
    EXPECT_THAT(out.response.Body(), HasSubstr("View Selection s"));
  }
  // The deepest template along the path wins, as for every page.
  Write_File(Root() / "a" / "selection_2m.tpl", "mine @_SELECTION_NAME_@");
  EXPECT_EQ(
      Call("/a/",
           {{"name", "s"}, {"list", ""}, {"template", "selection_2m.tpl"}})
          .response.Body(),
      "mine s");

  // Unknown names: the missing-template error; names that would leave the
  // root point or show the configuration file: refused.
  Write_File(Root() / "pelmor.xml", "<SECURITY><USER password=\"secret\"/>");
  EXPECT_THROW(
      Call("/a/", {{"name", "s"}, {"list", ""}, {"template", "none.tpl"}}),
      templates::Template_Not_Found);
  EXPECT_THROW(
      Call("/a/", {{"name", "s"}, {"list", ""}, {"template", "PELMOR.xml"}}),
      vek::server::page::Forbidden_Template);
  EXPECT_THROW(
      Call("/a/", {{"name", "s"}, {"list", ""}, {"template", "x/../s.tpl"}}),
      vek::server::page::Unsafe_File_Name);
  EXPECT_THROW(Call("/a/", {{"name", "none"}, {"list", ""}}),
               vek::server::selectionhandler::Selection_Not_Found);
}

TEST_F(SelectionHandlerTest, SelectionListPage) {
  Write_Tag_Templates(Root());
  Log_Capture log;
  Start();
  // The list parameter's value is ignored; any value shows the list page.
  selection_test::Outcome out = Call("/a/b/", {{"list", "ignored"}});
  EXPECT_EQ(out.response.Body(), "uri=/a/b/ selections= n=0");
  EXPECT_THAT(log.Text(), HasSubstr("DEBUG - Selection Count :  0\n"));

  for (const char* name : {"b", "A", "a", ""})
    session_.Sel.Set_Selection(name, {});
  out = Call("/", {{"list", ""}});
  // Names come out in byte order: the empty name first, then upper case before lower case.
  EXPECT_EQ(out.response.Body(), "uri=/ selections=, A, a, b n=4");
  EXPECT_THAT(log.Text(), HasSubstr("DEBUG - Selection Count :  4\n"));

  // The built-in page links every selection with its name encoded.
  std::filesystem::remove(Root() / "selectionlist.tpl");
  out = Call("/", {{"list", ""}});
  EXPECT_THAT(out.response.Body(), HasSubstr("Selection list"));
  EXPECT_THAT(out.response.Body(), HasSubstr("selection?list=&amp;name=A\""));
}

TEST_F(SelectionHandlerTest, ARefusedFolderHasNoSelectionPagesOrCommands) {
  Write_Tag_Templates(Root());
  Start();
  // The user's third field admits /a/ but not /private/ here.
  session_.User = vek::users::User{"guest", "pw", "^/a/"};
  session_.Sel.Set_Selection("s", selection_test::Sel({"/a/x.jpg"}));
  const vek::server::session::Session_Type before = session_;
  for (const Pairs& p :
       {Pairs{{"cmd", "add"}, {"name", "s"}, {"img_1", "p.jpg"}},
        Pairs{{"cmd", "create"}, {"newselection", "t"}, {"img_1", "p.jpg"}},
        Pairs{{"name", "s"}, {"add", "p.jpg"}},
        // Refused before the unknown name could raise.
        Pairs{{"cmd", "add"}, {"name", "none"}, {"img_1", "p.jpg"}}}) {
    SCOPED_TRACE(p.front().second);
    // Commands that change selections answer "forbidden access" as text/html and leave the session
    // equal.
    selection_test::Outcome out = Call("/private/", p);
    EXPECT_TRUE(out.treated);
    EXPECT_EQ(out.response.Content_Type(), "text/html");
    EXPECT_EQ(out.response.Body(), "forbidden access");
    EXPECT_EQ(session_, before);
  }
  // Nor are its selection pages shown, nor pictures removed there: the
  // folder itself is refused.
  for (const Pairs& p :
       {Pairs{{"name", "s"}, {"list", ""}}, Pairs{{"list", ""}},
        Pairs{{"cmd", "remove"}, {"name", "s"}, {"img_1", "/a/x.jpg"}}}) {
    SCOPED_TRACE(p.front().first);
    selection_test::Outcome out = Call("/private/", p);
    EXPECT_TRUE(out.treated);
    // Reading pages and remove are refused with status 403.
    EXPECT_EQ(out.response.Status(), 403);
    EXPECT_EQ(out.response.Body(), "forbidden access");
    EXPECT_EQ(session_, before);
  }
  // The allowed directory works as before.
  EXPECT_EQ(Call("/a/", {{"name", "s"}, {"add", "y.jpg"}}).response.Body(),
            "selection added");
  EXPECT_THAT(Stored("s"), ElementsAre("/a/x.jpg", "/a/y.jpg"));
}

TEST_F(SelectionHandlerTest, DebugLinesOfTheCommands) {
  Log_Capture log;
  Start();
  Call("/a/", {{"cmd", "create"}, {"newselection", "s"}, {"img_1", "x.jpg"}});
  Call("/a/", {{"name", "s"}, {"list", ""}});
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("DEBUG - [Selection] adding /a/x.jpg\n"));
  EXPECT_THAT(text, HasSubstr("DEBUG - Browsing Selection s\n"));
}

TEST(SelectionHandlerDefaultTest, EmptyTextTakesTheDefault) {
  // Default returns the fallback only for an empty text; a blank is kept.
  EXPECT_EQ(sh::Default("", "selection.tpl"), "selection.tpl");
  EXPECT_EQ(sh::Default("x.tpl", "selection.tpl"), "x.tpl");
  EXPECT_EQ(sh::Default(" ", "selection.tpl"), " ");
}

// The whole road through the dispatcher and the web server: the selection
// handler is first in the chain, and the session keeps the selections.
using SelectionRoadTest = SelectionFixture;

TEST_F(SelectionRoadTest, CreateThenBrowseThroughTheServer) {
  Start_Web();
  Open_Web_Session();
  // In the form body "+" is a blank and %26 is "&", so the name is "Summer & sea". The redirect
  // page carries it percent-encoded.
  httplib::Result result = Client().Post(
      "/a/selection", With_Cookie(),
      "img_1=x.jpg&img_2=y.jpg&newselection=Summer+%26+sea&cmd=create",
      "application/x-www-form-urlencoded");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_THAT(result->body, HasSubstr("Summer%20%26%20sea"));

  // Where the redirect leads: the selection page of the same directory.
  result =
      Client().Get("/a/selection?list=&name=Summer%20%26%20sea", With_Cookie());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->get_header_value("Content-Type"), "text/html");
  EXPECT_THAT(result->body, HasSubstr("View Selection Summer &amp; sea"));
  EXPECT_THAT(result->body, HasSubstr("/a/x.jpg?size=50000"));
  EXPECT_THAT(result->body, HasSubstr("/a/y.jpg?size=50000"));

  // An error page still keeps what the session holds.
  result =
      Client().Get("/a/SELECTION?cmd=add&name=none&img_1=x.jpg", With_Cookie());
  ASSERT_TRUE(result);
  // The error page answers 404 and HTML-escapes the quoted name. The session cookie still holds
  // the selection.
  EXPECT_EQ(result->status, 404);
  EXPECT_THAT(result->body, StartsWith("<H1>ERROR Report : no selection named "
                                       "&quot;none&quot;</H1>"));
  // The name told is escaped.
  result =
      Client().Get("/a/selection?list=&name=%3Cb%3E%0D%0Ax", With_Cookie());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 404);
  // The decoded CR LF in the name shows as the text \r\n after escaping.
  EXPECT_THAT(result->body,
              HasSubstr("no selection named &quot;&lt;b&gt;\\r\\nx&quot;"));
  // Selections belong to the session, not the directory, so a list from /API/ shows them too.
  result = Client().Get("/API/selection?list=", With_Cookie());
  ASSERT_TRUE(result);
  EXPECT_THAT(result->body, HasSubstr(">Summer &amp; sea</a>"));
}

// Another site's page cannot use the browser's cookie to change or send a
// selection; the same commands from the site's own pages, and from clients
// that send no such header, still work, and so does reading from anywhere.
TEST_F(SelectionRoadTest, CommandsFromAnotherSiteAreRefused) {
  Start_Web();
  Open_Web_Session();
  // The site's own origin, built from the running server's port.
  const std::string own = "http://127.0.0.1:" + std::to_string(server_->Port());
  const auto post = [this](const std::string& body,
                           const httplib::Headers& extra) {
    // Each request carries the session cookie plus the case's headers.
    httplib::Headers headers = With_Cookie();
    headers.insert(extra.begin(), extra.end());
    return Client().Post("/a/selection", headers, body,
                         "application/x-www-form-urlencoded");
  };
  struct Case {
    const char* what;
    std::string body;
    httplib::Headers headers;
    bool refused;
  } cases[] = {
      {"create from another site",
       "cmd=create&newselection=evil&img_1=x.jpg",
       {{"Origin", "http://evil.example"}},
       true},
      {"create from a sandboxed page",
       "cmd=create&newselection=evil&img_1=x.jpg",
       {{"Origin", "null"}},
       true},
      {"add by a link of another site",
       "name=evil&add=x.jpg",
       {{"Sec-Fetch-Site", "cross-site"}},
       true},
      {"send from another site",
       "cmd=send&name=mine&to=a@example.org",
       {{"Referer", "http://evil.example/page"}},
       true},
      {"remove from another site",
       "cmd=remove&name=mine&img_1=/a/x.jpg",
       {{"Sec-Fetch-Site", "cross-site"}},
       true},
      {"create from the site's page",
       "cmd=create&newselection=mine&img_1=x.jpg",
       {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}},
       false},
      {"add without browser headers",
       "cmd=add&name=mine&img_1=y.jpg",
       {},
       false},
      {"list from another site",
       "list=&name=mine",
       {{"Sec-Fetch-Site", "cross-site"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    httplib::Result result = post(c.body, c.headers);
    ASSERT_TRUE(result);
    if (c.refused) {
      EXPECT_EQ(result->status, 403);
      EXPECT_EQ(result->get_header_value("Content-Type"), "text/plain");
      EXPECT_EQ(result->body, sh::kCross_Site_Refused);
    } else {
      EXPECT_EQ(result->status, 200);
    }
  }
  // Only "mine" exists afterwards, holding x.jpg from the create and y.jpg from the header-less
  // add.
  httplib::Result list = Client().Get("/a/selection?list=", With_Cookie());
  ASSERT_TRUE(list);
  EXPECT_THAT(list->body, HasSubstr(">mine</a>"));
  EXPECT_THAT(list->body, Not(HasSubstr("evil")));
  httplib::Result mine =
      Client().Get("/a/selection?list=&name=mine", With_Cookie());
  ASSERT_TRUE(mine);
  EXPECT_THAT(mine->body, HasSubstr("/a/x.jpg?size=50000"));
  EXPECT_THAT(mine->body, HasSubstr("/a/y.jpg?size=50000"));
}

// The pictures' sources are relative to the page, so a host's URL prefix
// (which the handlers never see) stays in front of them.
TEST_F(SelectionHandlerTest, PictureLinksAreRelativeToThePage) {
  Write_Tag_Templates(Root());
  Start();
  vek::selection::ImageSelection sel;
  sel.Append("/a/x.jpg");
  sel.Append("/top.jpg");
  struct Case {
    const char* uri;
    const char* links;
  } cases[] = {
      {"", "a/x.jpg, top.jpg"},
      {"/", "a/x.jpg, top.jpg"},
      {"/a/", "../a/x.jpg, ../top.jpg"},
      {"/a/b c/", "../../a/x.jpg, ../../top.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_THAT(sh::Browse_Selection(c.uri, "selection.tpl", "s", sel),
                testing::EndsWith(std::string(" links=") + c.links));
  }
}

}  // namespace
