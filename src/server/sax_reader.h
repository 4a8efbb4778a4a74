#ifndef SERVER_SAX_READER_H_
#define SERVER_SAX_READER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/exception.h"

// An event-based XML reader over expat: parses one file and reports the
// start and end of every element, with namespace processing on, so element
// and attribute names arrive as local names. Text, comments and processing
// instructions are not reported.
namespace sax {

// The file cannot be opened or read.
BASE_DECLARE_EXCEPTION(Open_File_Failed, "SAX.OPEN_FILE_FAILED");
// The document is not well-formed XML (or uses what expat refuses); the
// message names the file, the line and the column, both counted from 1.
BASE_DECLARE_EXCEPTION(Parse_Error, "SAX.PARSE_ERROR");

// The attributes of one start tag, by index from 0 in document order.
// Valid only during the Start_Element call that receives it.
// Thread-compatible.
class Attributes {
 public:
  struct Attribute {
    std::string_view Namespace_URI;
    std::string_view Local_Name;
    std::string_view Value;
  };

  explicit Attributes(std::vector<Attribute> attributes)
      : attributes_(std::move(attributes)) {}

  std::size_t Get_Length() const { return attributes_.size(); }
  // Raise base::Constraint_Error for an index outside 0 .. Get_Length - 1.
  std::string_view Get_Local_Name(std::size_t index) const;
  std::string_view Get_Value(std::size_t index) const;

 private:
  std::vector<Attribute> attributes_;
};

// Base class of a content handler: override the events of interest, then
// call Parse. An exception raised by an event stops the parse and leaves
// Parse unchanged. One thread only.
class Reader {
 public:
  Reader() = default;
  virtual ~Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // qualified_name is the name as written in the document, prefix included.
  virtual void Start_Element(std::string_view namespace_uri,
                             std::string_view local_name,
                             std::string_view qualified_name,
                             const Attributes& attributes);
  virtual void End_Element(std::string_view namespace_uri,
                           std::string_view local_name,
                           std::string_view qualified_name);

  // Reads file_name and calls the events in document order, synchronously.
  // Raises Open_File_Failed, Parse_Error or whatever an event raised.
  void Parse(const std::string& file_name);

 protected:
  // The line of the tag being reported, counted from 1; 0 outside an event.
  std::size_t Current_Line() const { return current_line_; }

 private:
  friend struct Event_Access;
  std::size_t current_line_ = 0;
};

}  // namespace sax

#endif  // SERVER_SAX_READER_H_
