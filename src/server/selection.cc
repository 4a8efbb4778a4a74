#include "server/selection.h"

#include <algorithm>

namespace vek::selection {

const std::string& Text_Vector::Item_At(std::size_t At_Index) const {
  if (At_Index < 1 || At_Index > TheVector.size()) {
    throw base::Constraint_Error("Index is out of range");
  }
  return TheVector[At_Index - 1];
}

void Text_Vector::Remove(std::size_t At_Index) {
  if (At_Index < 1) throw base::Constraint_Error("Index is out of range");
  if (At_Index > TheVector.size() + 1) {
    throw base::Constraint_Error("Index is out of range (too large)");
  }
  if (At_Index == TheVector.size() + 1) return;
  TheVector.erase(TheVector.begin() + (At_Index - 1));
}

void ImageSelection::Remove(const std::string& Image) {
  auto it = std::find(TheVector.begin(), TheVector.end(), Image);
  if (it != TheVector.end()) TheVector.erase(it);
}

SelectionList Manager::Get_Selection_List() const {
  SelectionList list;
  list.TheVector.reserve(TheMap.size());
  for (const auto& entry : TheMap) list.Append(entry.first);
  return list;
}

ImageSelection Manager::Get_Selection(const std::string& Name) const {
  auto it = TheMap.find(Name);
  if (it == TheMap.end()) throw base::Constraint_Error("key not in map");
  return it->second;
}

bool Manager::Is_Selection_Exist(const std::string& Name) const {
  return TheMap.contains(Name);
}

void Manager::Set_Selection(const std::string& Name,
                            const ImageSelection& Selection) {
  TheMap.insert_or_assign(Name, Selection);
}

}  // namespace vek::selection
