// The user's own files on Windows: written in place or after their content, and whatever else
// holds the name (a folder, a second name of another file) replaced by a plain file of its own.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/own_files.hpp"
#include "temp_folder.hpp"

namespace wendrel::platform {
namespace {

using testing::TempFolder;

std::string content(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(WindowsOwnFiles, ReplacesOrAppends) {
  TempFolder tmp;
  const auto file = tmp / "window-tab";
  ASSERT_TRUE(write_own_file(file, "devices", OwnWrite::Replace));
  ASSERT_TRUE(write_own_file(file, "log", OwnWrite::Replace));
  EXPECT_EQ(content(file), "log");
  ASSERT_TRUE(write_own_file(file, "\nmore", OwnWrite::Append));
  EXPECT_EQ(content(file), "log\nmore");
}

TEST(WindowsOwnFiles, WhatElseHoldsTheNameIsReplaced) {
  TempFolder tmp;
  // A folder in the file's place.
  std::filesystem::create_directory(tmp / "folder");
  ASSERT_TRUE(write_own_file(tmp / "folder", "text", OwnWrite::Append));
  EXPECT_TRUE(std::filesystem::is_regular_file(tmp / "folder"));
  EXPECT_EQ(content(tmp / "folder"), "text");

  // A second name of someone else's file: that file stays as it was.
  std::ofstream(tmp / "other", std::ios::binary) << "theirs";
  ASSERT_TRUE(CreateHardLinkW((tmp / "linked").c_str(), (tmp / "other").c_str(), nullptr));
  ASSERT_TRUE(write_own_file(tmp / "linked", "mine", OwnWrite::Append));
  EXPECT_EQ(content(tmp / "linked"), "mine");
  EXPECT_EQ(content(tmp / "other"), "theirs");
}

TEST(WindowsOwnFiles, PrivateFolders) {
  TempFolder tmp;
  EXPECT_TRUE(make_private_folder(tmp / "mine"));
  EXPECT_TRUE(make_private_folder(tmp / "mine"));  // already there
  std::ofstream(tmp / "file") << "x";
  EXPECT_FALSE(make_private_folder(tmp / "file"));
  const auto temp = private_temp_folder("wendrel-own-files-test");
  ASSERT_TRUE(temp);
  EXPECT_TRUE(is_own_private_folder(*temp));
  std::filesystem::remove(*temp);
}

}  // namespace
}  // namespace wendrel::platform
