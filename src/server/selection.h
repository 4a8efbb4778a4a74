#ifndef SERVER_SELECTION_H_
#define SERVER_SELECTION_H_

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "base/exception.h"

// The named selections of one web session: selection names mapped to lists
// of picture URLs (directory path followed by the picture's name). Every
// type holds its texts by value; a copy never changes with its original.
namespace vek::selection {

// Declared for callers that want to name the condition; Manager reports an
// absent name with Constraint_Error ("key not in map").
BASE_DECLARE_EXCEPTION(Selection_Not_Found,
                       "VEK.SELECTION.SELECTION_NOT_FOUND");

// A growable list of texts at positions counted from 1. Positions outside
// the list raise base::Constraint_Error. Thread-compatible.
class Text_Vector {
 public:
  // Adds element after the last element.
  void Append(std::string element) { TheVector.push_back(std::move(element)); }
  void Clear() { TheVector.clear(); }
  std::size_t Length() const { return TheVector.size(); }
  // The element at index, 1 .. Length ("Index is out of range").
  const std::string& Item_At(std::size_t index) const;
  // Deletes the element at index; the later ones move up. Length + 1
  // removes nothing; a position beyond it raises Constraint_Error ("Index
  // is out of range (too large)").
  void Remove(std::size_t index);

  friend bool operator==(const Text_Vector&, const Text_Vector&) = default;

  std::vector<std::string> TheVector;
};

// The picture URLs of one selection, in insertion order; a URL may occur
// several times. Thread-compatible.
class ImageSelection : public Text_Vector {
 public:
  using Text_Vector::Remove;
  // Deletes the first element equal to url; nothing when there is none.
  void Remove(const std::string& url);
};

// A list of selection names. Thread-compatible.
class SelectionList : public Text_Vector {};

// A selection with its name. Thread-compatible.
struct NamedSelection {
  std::string Name;
  ImageSelection Selection;
};

// The selections of one web session, keyed by name in ascending order of
// character codes (unsigned bytes; a prefix sorts first). Case counts and
// the empty name is a valid key. Changing a selection means taking a copy
// with Get_Selection, changing it and storing it back with Set_Selection.
// Thread-compatible.
class Manager {
 public:
  // All selection names, in ascending key order.
  SelectionList Get_Selection_List() const;
  // A copy of the selection stored under name; raises
  // base::Constraint_Error ("key not in map") when there is none.
  ImageSelection Get_Selection(const std::string& name) const;
  bool Is_Selection_Exist(const std::string& name) const;
  // Stores a copy of pictures under name, replacing what was there.
  void Set_Selection(const std::string& name, const ImageSelection& pictures);

  friend bool operator==(const Manager&, const Manager&) = default;

  std::map<std::string, ImageSelection> TheMap;
};

// The memory a text of a session record is counted for: its bytes and the
// string object that holds them.
std::size_t Text_Bytes(const std::string& text);

// The memory the selection pictures stored under name is counted for: its
// name, its picture URLs, and the map node and vector that hold them.
std::size_t Selection_Bytes(const std::string& name,
                            const ImageSelection& pictures);

// The memory all selections of manager are counted for.
std::size_t Manager_Bytes(const Manager& manager);

// No selections: the starting point of every session.
inline const Manager Null_Manager{};

}  // namespace vek::selection

#endif  // SERVER_SELECTION_H_
