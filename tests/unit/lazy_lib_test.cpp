/*
 * Opens a shared library through fw::LazyLib and looks up functions in it. open fails with a
 * message that names the library and its file. Each find fills a function pointer, or sets it to
 * null when the name is absent. complete reports only the first name that was not found.
 */
#include "framework/core/lazy_lib.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(LazyLib, ALibraryThatIsNotThereIsAClearError) {
  auto opened = fw::LazyLib::open("libnothing", "libqv-nothing.so.0");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().rfind("cannot load libnothing: ", 0), 0u) << opened.error();
  EXPECT_NE(opened.error().find("libqv-nothing.so.0"), std::string::npos) << opened.error();
}

TEST(LazyLib, FindsItsFunctionsAndNamesTheFirstOneMissing) {
  auto opened = fw::LazyLib::open("libc", "libc.so.6");
  ASSERT_TRUE(opened) << opened.error();
  decltype(&::strlen) length = nullptr;
  opened->find("strlen", length);
  ASSERT_TRUE(opened->complete()) << opened->complete().error();
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("다온비"), 9u);

  decltype(&::strlen) first = &::strlen;
  decltype(&::strlen) second = &::strlen;
  // find returns the library, so calls chain. Two names are missing here and strlen is found, yet
  // the error names only qv_no_such_function, the first one looked up.
  opened->find("qv_no_such_function", first).find("qv_nor_this_one", second).find("strlen", length);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(second, nullptr);
  const auto complete = opened->complete();
  ASSERT_FALSE(complete);
  EXPECT_EQ(complete.error(), "cannot load libc: libc.so.6 has no qv_no_such_function");
}

}  // namespace
