#include "server/selection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vek::selection::ImageSelection;
using vek::selection::Manager;
using vek::selection::SelectionList;

std::vector<std::string> Items(const vek::selection::Text_Vector& v) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i <= v.Length(); ++i) out.push_back(v.Item_At(i));
  return out;
}

std::string Message_Of(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::Constraint_Error& e) {
    return e.Message();
  }
  return "no exception";
}

TEST(SelectionTest, NamesAreOrderedByCharacterCode) {
  Manager m;
  EXPECT_EQ(m.Get_Selection_List().Length(), 0u);
  EXPECT_EQ(vek::selection::Null_Manager.Get_Selection_List().Length(), 0u);
  for (const char* name : {"b", "A", "a", "", "ab", "\xC3\xA9t\xC3\xA9", "Z"}) {
    m.Set_Selection(name, ImageSelection());
  }
  EXPECT_EQ(Items(m.Get_Selection_List()),
            (std::vector<std::string>{"", "A", "Z", "a", "ab", "b",
                                      "\xC3\xA9t\xC3\xA9"}));
}

TEST(SelectionTest, SetReplacesAndCopiesAreIndependent) {
  Manager m;
  ImageSelection s;
  s.Append("/a/x.jpg");
  s.Append("/a/y.jpg");
  m.Set_Selection("one", s);
  s.Append("/a/z.jpg");  // the stored copy does not follow
  EXPECT_EQ(m.Get_Selection("one").Length(), 2u);

  ImageSelection copy = m.Get_Selection("one");
  copy.Remove("/a/x.jpg");
  EXPECT_EQ(Items(m.Get_Selection("one")),
            (std::vector<std::string>{"/a/x.jpg", "/a/y.jpg"}));

  m.Set_Selection("one", copy);
  EXPECT_EQ(m.Get_Selection_List().Length(), 1u);
  EXPECT_EQ(Items(m.Get_Selection("one")),
            (std::vector<std::string>{"/a/y.jpg"}));

  Manager other = m;
  other.Set_Selection("two", s);
  EXPECT_FALSE(m.Is_Selection_Exist("two"));
  EXPECT_TRUE(other.Is_Selection_Exist("two"));
  EXPECT_TRUE(m.Is_Selection_Exist("one"));
  EXPECT_FALSE(m.Is_Selection_Exist("One"));
}

TEST(SelectionTest, RemoveByTextTakesTheFirstEqualElement) {
  ImageSelection s;
  for (const char* url : {"/x.jpg", "/y.jpg", "/x.jpg"}) s.Append(url);
  s.Remove("/nothing.jpg");
  s.Remove("/x.jp");
  EXPECT_EQ(Items(s), (std::vector<std::string>{"/x.jpg", "/y.jpg", "/x.jpg"}));
  s.Remove("/x.jpg");
  EXPECT_EQ(Items(s), (std::vector<std::string>{"/y.jpg", "/x.jpg"}));
  s.Remove("/x.jpg");
  EXPECT_EQ(Items(s), (std::vector<std::string>{"/y.jpg"}));
}

TEST(SelectionTest, PositionsAndTheirErrors) {
  SelectionList l;
  for (const char* name : {"a", "b", "c"}) l.Append(name);
  l.Remove(4);  // one past the end removes nothing
  EXPECT_EQ(Items(l), (std::vector<std::string>{"a", "b", "c"}));
  l.Remove(2);
  EXPECT_EQ(Items(l), (std::vector<std::string>{"a", "c"}));

  Manager m;
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {"Item_At past the end", [&] { l.Item_At(3); }, "Index is out of range"},
      {"Item_At 0", [&] { l.Item_At(0); }, "Index is out of range"},
      {"Remove two past the end", [&] { l.Remove(4); },
       "Index is out of range (too large)"},
      {"Get_Selection of a missing name", [&] { m.Get_Selection("x"); },
       "key not in map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Message_Of(c.call), c.message);
  }
  EXPECT_EQ(Items(l), (std::vector<std::string>{"a", "c"}));
  l.Clear();
  EXPECT_EQ(l.Length(), 0u);
}

}  // namespace
