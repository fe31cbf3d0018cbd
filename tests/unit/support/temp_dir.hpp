/*
 * A googletest fixture that gives each test its own scratch tree and removes it afterwards; a
 * derived fixture that overrides SetUp or TearDown has to call the base one, since dir() is empty
 * until SetUp has run.
 */
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kv::testing {

// Runs each test in a fresh directory, with HOME and TMPDIR pointing into it.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kv-unit-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    m_oldCwd = std::filesystem::current_path();
    std::filesystem::create_directories(m_dir / "home");
    std::filesystem::create_directories(m_dir / "tmp");
    ::setenv("HOME", (m_dir / "home").c_str(), 1);
    ::setenv("TMPDIR", (m_dir / "tmp").c_str(), 1);
    std::filesystem::create_directories(m_dir / "work");
    std::filesystem::current_path(m_dir / "work");
  }
  void TearDown() override {
    // Step out before deleting, so the process is not left in a removed working directory.
    std::filesystem::current_path(m_oldCwd);
    std::error_code ec;
    // Adds owner rights back in case a test dropped them.
    std::filesystem::permissions(m_dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(m_dir, ec);
  }
  const std::filesystem::path& dir() const { return m_dir; }

 private:
  std::filesystem::path m_dir;
  std::filesystem::path m_oldCwd;
};

}  // namespace kv::testing
