// Shared fixture of the storage tests: a fresh database in a temporary
// directory, and helpers to write in one transaction.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "graph/store.h"
#include "json/reader.h"
#include "json/value.h"

namespace quilfen::testing {

inline std::string make_temp_dir() {
  char tmpl[] = "/tmp/qf_storage_XXXXXX";
  char* dir = ::mkdtemp(tmpl);
  return dir ? std::string(dir) : std::string();
}

inline Value J(std::string_view text) {
  auto v = json::parse(text);
  if (!v) ADD_FAILURE() << "bad JSON in test: " << text;
  return v ? *v : Value();
}

inline std::string hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    auto s = graph::open_store(dir_, uint64_t{1} << 30);
    ASSERT_TRUE(s) << s.error().to_string();
    store_ = *s;
    // Tests need no durability; skipping fsync keeps them fast.
    mdb_env_set_flags(store_->env(), MDB_NOSYNC, 1);
  }
  void TearDown() override {
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Runs fn(txn) in one write transaction; commits when it succeeds.
  template <typename Fn>
  auto write(Fn fn) {
    auto txn = store_->begin_write();
    EXPECT_TRUE(txn);
    auto r = fn(*txn);
    if (r) {
      auto c = txn->commit();
      EXPECT_TRUE(c) << c.error().text();
    }
    return r;
  }

  const graph::GraphStore& store() const { return *store_; }

  std::string dir_;
  std::shared_ptr<graph::GraphStore> store_;
};

}  // namespace quilfen::testing
