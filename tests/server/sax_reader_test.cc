/*
 * Exercises sax::Reader through Recorder, which turns each start and end element callback into one
 * text line. Each fixture test writes its document to doc.xml in a folder named after the process
 * id and parses it by path. It then compares the recorded events, or the thrown error's message
 * and name. The cases cover namespace splitting, entity decoding in attribute values, long files,
 * errors given as file, line and column, open failures, exceptions from callbacks, and attribute
 * index bounds.
 */
#include "server/sax_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// An exception used only here, thrown from a callback to show that Parse passes it out unchanged.
BASE_DECLARE_EXCEPTION(Stop_Here, "TEST.STOP_HERE");

// Writes each event as one text: "<local qname uri [name=value ...]" or
// "/local".
class Recorder : public sax::Reader {
 public:
  // The event line holds local, qname and uri separated by blanks. With no namespace the uri is
  // empty, so the line ends in a blank, as in "<A A ".
  void Start_Element(std::string_view uri, std::string_view local,
                     std::string_view qname,
                     const sax::Attributes& attributes) override {
    std::string event = "<";
    event.append(local).append(" ").append(qname).append(" ").append(uri);
    for (std::size_t i = 0; i < attributes.Get_Length(); ++i) {
      event.append(" ").append(attributes.Get_Local_Name(i)).append("=");
      event.append(attributes.Get_Value(i));
    }
    events.push_back(event);
    // The event is recorded before the throw, so the element that stopped the parse is the last
    // event.
    if (local == stop_at) throw Stop_Here("stop");
  }
  void End_Element(std::string_view, std::string_view local,
                   std::string_view) override {
    events.push_back(std::string("/").append(local));
  }
  std::vector<std::string> events;
  // XML names can't start with "-", so by default no element stops the parse.
  std::string stop_at = "-";
};

class SaxReaderTest : public testing::Test {
 protected:
  // The process id in the folder name keeps concurrent runs of the test binary from sharing files.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("sax_reader_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Each call overwrites the same doc.xml. The temporary ofstream is flushed and closed at the end
  // of the statement, before Parse opens the file.
  std::string Write(const std::string& text) {
    const fs::path p = dir_ / "doc.xml";
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  fs::path dir_;
};

TEST_F(SaxReaderTest, ReportsLocalNamesAndAttributesInOrder) {
  Recorder recorder;
  recorder.Parse(
      Write("<?xml version=\"1.0\"?>\n"
            "<!-- comment --><A xmlns:p=\"urn:x\" b=\"1\" a=\"&lt;2&gt;\">"
            "text<p:B p:c=\"3\"/><C xmlns=\"urn:y\"></C></A>"));
  // xmlns attributes are not reported, p:c comes back as local name c, "&lt;2&gt;" is decoded, and
  // C takes the default namespace urn:y.
  EXPECT_EQ(recorder.events,
            (std::vector<std::string>{"<A A  b=1 a=<2>", "<B p:B urn:x c=3",
                                      "/B", "<C C urn:y", "/C", "/A"}));
}

TEST_F(SaxReaderTest, LongDocumentsCrossReadChunks) {
  std::string doc = "<R>";
  // Each empty element gives a start and an end event, so 20000 of them plus R's pair give 40002
  // events.
  for (int i = 0; i < 20000; ++i) doc += "<E n=\"" + std::to_string(i) + "\"/>";
  doc += "</R>";
  Recorder recorder;
  recorder.Parse(Write(doc));
  ASSERT_EQ(recorder.events.size(), 2u + 2 * 20000);
  // Index 1 + 2 * 19999 is the start event of the last E, so the whole file was read.
  EXPECT_EQ(recorder.events[1 + 2 * 19999], "<E E  n=19999");
}

TEST_F(SaxReaderTest, RejectedDocumentsNameFileLineAndColumn) {
  struct Case {
    const char* doc;
    const char* where;
  } cases[] = {
      {"<A>\n  <B></A>", ":2:8: mismatched tag"},
      {"<A>\n<B x=1/></A>", ":2:6: not well-formed (invalid token)"},
      {"", ":1:1: no element found"},
      {"<A/><B/>", ":1:5: junk after document element"},
      {"<p:A/>", ":1:1: unbound prefix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    const std::string file = Write(c.doc);
    Recorder recorder;
    try {
      recorder.Parse(file);
      ADD_FAILURE() << "no error";
    } catch (const sax::Parse_Error& e) {
      EXPECT_EQ(e.Message(), file + c.where);
      EXPECT_EQ(e.Name(), "SAX.PARSE_ERROR");
    }
  }
}

TEST_F(SaxReaderTest, MissingFileAndDirectoryFailToOpen) {
  Recorder recorder;
  EXPECT_THROW(recorder.Parse((dir_ / "absent.xml").string()),
               sax::Open_File_Failed);
  // A directory path also fails to open instead of reaching the parser.
  EXPECT_THROW(recorder.Parse(dir_.string()), sax::Open_File_Failed);
}

TEST_F(SaxReaderTest, AnEventErrorStopsTheParseAndPassesUnchanged) {
  Recorder recorder;
  recorder.stop_at = "B";
  EXPECT_THROW(recorder.Parse(Write("<A><B/><C/></A>")), Stop_Here);
  // The throw at B's start ends the parse at once, so no end event and no C are recorded.
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"<A A ", "<B B "}));
  // The event's error wins over a later well-formedness error.
  Recorder broken;
  // Stopping at A throws before the mismatched close is reached, so Stop_Here comes out, not
  // Parse_Error.
  broken.stop_at = "A";
  EXPECT_THROW(broken.Parse(Write("<A><B></A>")), Stop_Here);
}

TEST(SaxAttributesTest, IndexOutsideTheListIsAConstraintError) {
  // One attribute, whose local name is "a", so index 1 is past the end.
  sax::Attributes atts({{"", "a", "1"}});
  EXPECT_EQ(atts.Get_Local_Name(0), "a");
  EXPECT_THROW(atts.Get_Value(1), base::Constraint_Error);
}

}  // namespace
