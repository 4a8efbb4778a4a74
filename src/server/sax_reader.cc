/*
 * Drives expat over one file in 64 KiB chunks and turns its start and end callbacks into the
 * virtual Start_Element and End_Element calls of a Reader. Parse creates a namespace-aware parser
 * with triplets on, so each name arrives as uri, local name and prefix joined by kSeparator;
 * Split_Name cuts them apart and Qualified rebuilds prefix:local. The C callbacks share one
 * Context holding the Reader, the parser and the first exception caught. No exception crosses
 * expat: Parse raises the kept one again after XML_Parse returns. Event_Access sets the Reader's
 * current line for the length of one event only.
 */
#include "server/sax_reader.h"

#include <expat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

namespace sax {

namespace {

// Cannot occur in an XML 1.0 document, so it never clashes with a name or a
// namespace URI.
constexpr XML_Char kSeparator = '\x01';

// Lets unique_ptr free the expat parser on every exit from Parse, the throws included.
struct Parser_Deleter {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};
using Parser_Owner = std::unique_ptr<XML_ParserStruct, Parser_Deleter>;

// unique_ptr calls this only for a non-null FILE, so a failed fopen is never passed to fclose.
struct File_Closer {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File_Owner = std::unique_ptr<std::FILE, File_Closer>;

// With namespace triplets on, expat names read "uri SEP local SEP prefix",
// "uri SEP local" or "local".
struct Name_Parts {
  std::string_view uri;
  std::string_view local;
  std::string_view prefix;
};

// Returns views into name, valid only while expat's string lives. Example: "uSEPitemSEPp" gives
// uri "u", local "item", prefix "p"; "uSEPitem" leaves the prefix empty; "item" alone fills only
// local.
Name_Parts Split_Name(std::string_view name) {
  Name_Parts parts;
  const std::size_t first = name.find(kSeparator);
  if (first == std::string_view::npos) {
    parts.local = name;
    return parts;
  }
  parts.uri = name.substr(0, first);
  std::string_view rest = name.substr(first + 1);
  const std::size_t second = rest.find(kSeparator);
  if (second == std::string_view::npos) {
    parts.local = rest;
  } else {
    parts.local = rest.substr(0, second);
    parts.prefix = rest.substr(second + 1);
  }
  return parts;
}

// {local "item", prefix ""} gives "item"; with prefix "p" it gives "p:item". An element in a
// default namespace has no prefix, so only its local name is returned.
std::string Qualified(const Name_Parts& parts) {
  if (parts.prefix.empty()) return std::string(parts.local);
  std::string qualified(parts.prefix);
  qualified += ':';
  qualified += parts.local;
  return qualified;
}

}  // namespace

// Sets the reader's line for the time of one event.
struct Event_Access {
  // Reads the line from expat at the moment of the callback; the destructor sets it back to 0,
  // also when the event raises, so Current_Line is 0 outside events.
  Event_Access(Reader& reader, XML_Parser parser) : reader_(reader) {
    reader_.current_line_ = XML_GetCurrentLineNumber(parser);
  }
  ~Event_Access() { reader_.current_line_ = 0; }
  Event_Access(const Event_Access&) = delete;
  Event_Access& operator=(const Event_Access&) = delete;

 private:
  Reader& reader_;
};

namespace {

// Shared by the C callbacks of one parse. Exceptions never cross expat's
// frames: a callback keeps the first one, stops the parser and Parse raises
// it again once XML_Parse has returned.
struct Context {
  Reader* reader;
  XML_Parser parser;
  std::exception_ptr error;
};

// Must be called inside a catch block so that current_exception is the one caught. XML_FALSE makes
// the stop final rather than resumable, so XML_Parse returns an error.
void Fail(Context& context) {
  context.error = std::current_exception();
  XML_StopParser(context.parser, XML_FALSE);
}

void XMLCALL On_Start(void* user_data, const XML_Char* name,
                      const XML_Char** attributes) {
  auto& context = *static_cast<Context*>(user_data);
  // After the first failure later callbacks do nothing, so only the first exception is kept.
  if (context.error) return;
  try {
    const Name_Parts element = Split_Name(name);
    std::vector<Attributes::Attribute> list;
    // expat passes name/value pairs in one array that ends with a null name.
    for (const XML_Char** pair = attributes; pair[0] != nullptr; pair += 2) {
      const Name_Parts attribute = Split_Name(pair[0]);
      // These views point into expat's strings, which is why Attributes is valid only during
      // Start_Element.
      list.push_back({attribute.uri, attribute.local, pair[1]});
    }
    // Built after the attribute list so the line is set only around the Reader's own call.
    Event_Access event(*context.reader, context.parser);
    context.reader->Start_Element(element.uri, element.local,
                                  Qualified(element),
                                  Attributes(std::move(list)));
  } catch (...) {
    Fail(context);
  }
}

void XMLCALL On_End(void* user_data, const XML_Char* name) {
  auto& context = *static_cast<Context*>(user_data);
  if (context.error) return;
  try {
    const Name_Parts element = Split_Name(name);
    Event_Access event(*context.reader, context.parser);
    context.reader->End_Element(element.uri, element.local, Qualified(element));
  } catch (...) {
    Fail(context);
  }
}

}  // namespace

std::string_view Attributes::Get_Local_Name(std::size_t index) const {
  if (index >= attributes_.size()) {
    throw base::Constraint_Error("sax-attributes: index out of range");
  }
  return attributes_[index].Local_Name;
}

std::string_view Attributes::Get_Value(std::size_t index) const {
  if (index >= attributes_.size()) {
    throw base::Constraint_Error("sax-attributes: index out of range");
  }
  return attributes_[index].Value;
}

void Reader::Start_Element(std::string_view, std::string_view, std::string_view,
                           const Attributes&) {}

void Reader::End_Element(std::string_view, std::string_view, std::string_view) {
}

void Reader::Parse(const std::string& file_name) {
  File_Owner file(std::fopen(file_name.c_str(), "rb"));
  if (!file) {
    throw Open_File_Failed("cannot open " + file_name + ": " +
                           std::strerror(errno));
  }
  // XML_ParserCreateNS returns null when it cannot allocate.
  Parser_Owner parser(XML_ParserCreateNS(nullptr, kSeparator));
  if (!parser) throw std::bad_alloc();
  XML_SetReturnNSTriplet(parser.get(), XML_TRUE);
  // context lives on this frame and outlives every XML_Parse call that reaches the callbacks.
  Context context{this, parser.get(), nullptr};
  XML_SetUserData(parser.get(), &context);
  XML_SetElementHandler(parser.get(), On_Start, On_End);

  std::vector<char> buffer(64 * 1024);
  bool done = false;
  while (!done) {
    const std::size_t bytes_read =
        std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (std::ferror(file.get())) {
      throw Open_File_Failed("cannot read " + file_name + ": " +
                             std::strerror(errno));
    }
    // A short read means end of file, since read errors were checked above. A file of exactly
    // 65536 bytes fills the first chunk (done false); the second read gets 0 bytes and ends the
    // parse with an empty final call.
    done = bytes_read < buffer.size();
    if (XML_Parse(parser.get(), buffer.data(), static_cast<int>(bytes_read),
                  done ? XML_TRUE : XML_FALSE) == XML_STATUS_ERROR) {
      // A stopped parser also reports an error; the event's own exception is raised instead of
      // expat's message.
      if (context.error) std::rethrow_exception(context.error);
      const XML_Error code = XML_GetErrorCode(parser.get());
      // expat counts columns from 0, hence the + 1 that makes them count from 1 as the lines do.
      throw Parse_Error(
          file_name + ":" +
          std::to_string(XML_GetCurrentLineNumber(parser.get())) + ":" +
          std::to_string(XML_GetCurrentColumnNumber(parser.get()) + 1) + ": " +
          XML_ErrorString(code));
    }
  }
  // A parse stopped in the last chunk may still report success.
  if (context.error) std::rethrow_exception(context.error);
}

}  // namespace sax
