/*
 * Implements the position-based text list and the selection map declared in selection.h, and
 * estimates the memory a session's selections take. Text_Vector positions start at 1 and are
 * turned into the vector's 0-based index. Manager keeps selections in a std::map, so names come
 * out in key order; reads return copies and Set_Selection replaces whatever is stored. The Bytes
 * functions add string object sizes, character counts and a fixed cost per map node.
 */
#include "server/selection.h"

#include <algorithm>

namespace vek::selection {

const std::string& Text_Vector::Item_At(std::size_t index) const {
  if (index < 1 || index > TheVector.size()) {
    throw base::Constraint_Error("Index is out of range");
  }
  return TheVector[index - 1];
}

// For three elements, 4 returns without change and 5 raises.
void Text_Vector::Remove(std::size_t index) {
  if (index < 1) throw base::Constraint_Error("Index is out of range");
  if (index > TheVector.size() + 1) {
    throw base::Constraint_Error("Index is out of range (too large)");
  }
  if (index == TheVector.size() + 1) return;
  TheVector.erase(TheVector.begin() + (index - 1));
}

// Only the first equal URL goes; duplicates after it stay.
void ImageSelection::Remove(const std::string& url) {
  auto it = std::find(TheVector.begin(), TheVector.end(), url);
  if (it != TheVector.end()) TheVector.erase(it);
}

SelectionList Manager::Get_Selection_List() const {
  SelectionList list;
  list.TheVector.reserve(TheMap.size());
  // Map iteration gives the names in ascending key order.
  for (const auto& entry : TheMap) list.Append(entry.first);
  return list;
}

ImageSelection Manager::Get_Selection(const std::string& name) const {
  auto it = TheMap.find(name);
  // The name comes from the request.
  if (it == TheMap.end()) {
    throw base::Constraint_Error("key not in map",
                                 base::Exception::Cause::kNot_Found);
  }
  return it->second;
}

bool Manager::Is_Selection_Exist(const std::string& name) const {
  return TheMap.contains(name);
}

void Manager::Set_Selection(const std::string& name,
                            const ImageSelection& pictures) {
  // Replaces an existing value rather than keeping the old one, which insert alone would do.
  TheMap.insert_or_assign(name, pictures);
}

std::size_t Text_Bytes(const std::string& text) {
  // Counts the string object plus its characters; spare capacity is not counted. "abc" counts
  // sizeof(std::string) + 3.
  return sizeof(std::string) + text.size();
}

std::size_t Selection_Bytes(const std::string& name,
                            const ImageSelection& pictures) {
  // A map node links to three others and keeps its colour.
  std::size_t bytes =
      4 * sizeof(void*) + Text_Bytes(name) + sizeof(ImageSelection);
  // Each URL adds its own Text_Bytes on top of the node, name and vector object.
  for (const std::string& url : pictures.TheVector) bytes += Text_Bytes(url);
  return bytes;
}

std::size_t Manager_Bytes(const Manager& manager) {
  // Starts from the Manager object itself and adds one Selection_Bytes per stored selection.
  std::size_t bytes = sizeof(Manager);
  for (const auto& [name, pictures] : manager.TheMap) {
    bytes += Selection_Bytes(name, pictures);
  }
  return bytes;
}

}  // namespace vek::selection
