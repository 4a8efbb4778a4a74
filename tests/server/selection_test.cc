#include "server/selection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vek::selection::ImageSelection;
using vek::selection::Manager;
using vek::selection::SelectionList;

std::vector<std::string> Items(const vek::selection::Text_Vector& vector) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i <= vector.Length(); ++i) {
    out.push_back(vector.Item_At(i));
  }
  return out;
}

std::string Message_Of(const std::function<void()>& call) {
  try {
    call();
  } catch (const base::Constraint_Error& e) {
    return e.Message();
  }
  return "no exception";
}

TEST(SelectionTest, NamesAreOrderedByCharacterCode) {
  Manager manager;
  EXPECT_EQ(manager.Get_Selection_List().Length(), 0u);
  EXPECT_EQ(vek::selection::Null_Manager.Get_Selection_List().Length(), 0u);
  for (const char* name : {"b", "A", "a", "", "ab", "\xC3\xA9t\xC3\xA9", "Z"}) {
    manager.Set_Selection(name, ImageSelection());
  }
  EXPECT_EQ(Items(manager.Get_Selection_List()),
            (std::vector<std::string>{"", "A", "Z", "a", "ab", "b",
                                      "\xC3\xA9t\xC3\xA9"}));
}

TEST(SelectionTest, SetReplacesAndCopiesAreIndependent) {
  Manager manager;
  ImageSelection pictures;
  pictures.Append("/a/x.jpg");
  pictures.Append("/a/y.jpg");
  manager.Set_Selection("one", pictures);
  pictures.Append("/a/z.jpg");  // the stored copy does not follow
  EXPECT_EQ(manager.Get_Selection("one").Length(), 2u);

  ImageSelection copy = manager.Get_Selection("one");
  copy.Remove("/a/x.jpg");
  EXPECT_EQ(Items(manager.Get_Selection("one")),
            (std::vector<std::string>{"/a/x.jpg", "/a/y.jpg"}));

  manager.Set_Selection("one", copy);
  EXPECT_EQ(manager.Get_Selection_List().Length(), 1u);
  EXPECT_EQ(Items(manager.Get_Selection("one")),
            (std::vector<std::string>{"/a/y.jpg"}));

  Manager other = manager;
  other.Set_Selection("two", pictures);
  EXPECT_FALSE(manager.Is_Selection_Exist("two"));
  EXPECT_TRUE(other.Is_Selection_Exist("two"));
  EXPECT_TRUE(manager.Is_Selection_Exist("one"));
  EXPECT_FALSE(manager.Is_Selection_Exist("One"));
}

TEST(SelectionTest, RemoveByTextTakesTheFirstEqualElement) {
  ImageSelection pictures;
  for (const char* url : {"/x.jpg", "/y.jpg", "/x.jpg"}) pictures.Append(url);
  pictures.Remove("/nothing.jpg");
  pictures.Remove("/x.jp");
  EXPECT_EQ(Items(pictures),
            (std::vector<std::string>{"/x.jpg", "/y.jpg", "/x.jpg"}));
  pictures.Remove("/x.jpg");
  EXPECT_EQ(Items(pictures), (std::vector<std::string>{"/y.jpg", "/x.jpg"}));
  pictures.Remove("/x.jpg");
  EXPECT_EQ(Items(pictures), (std::vector<std::string>{"/y.jpg"}));
}

TEST(SelectionTest, PositionsAndTheirErrors) {
  SelectionList list;
  for (const char* name : {"a", "b", "c"}) list.Append(name);
  list.Remove(4);  // one past the end removes nothing
  EXPECT_EQ(Items(list), (std::vector<std::string>{"a", "b", "c"}));
  list.Remove(2);
  EXPECT_EQ(Items(list), (std::vector<std::string>{"a", "c"}));

  Manager manager;
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {"Item_At past the end", [&] { list.Item_At(3); },
       "Index is out of range"},
      {"Item_At 0", [&] { list.Item_At(0); }, "Index is out of range"},
      {"Remove two past the end", [&] { list.Remove(4); },
       "Index is out of range (too large)"},
      {"Get_Selection of a missing name", [&] { manager.Get_Selection("x"); },
       "key not in map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Message_Of(c.call), c.message);
  }
  EXPECT_EQ(Items(list), (std::vector<std::string>{"a", "c"}));
  list.Clear();
  EXPECT_EQ(list.Length(), 0u);
}

}  // namespace
