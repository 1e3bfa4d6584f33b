#include "vopack/name_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace vo::vopack {
namespace {

std::string_view name_at(const void* names, std::size_t i) {
  return (*static_cast<const std::vector<std::string>*>(names))[i];
}

// The catalog's plain binary search, step for step, over the list itself.
std::size_t plain_search(const std::vector<std::string>& names, std::string_view text) {
  if (names.empty()) return NameSearch::kNone;
  std::size_t base = 0, size = names.size();
  while (size > 1) {
    const std::size_t half = size / 2, mid = base + half;
    if (!(std::string_view(names[mid]) > text)) base = mid;
    size -= half;
  }
  return names[base] == text ? base : NameSearch::kNone;
}

std::size_t find(const NameSearch& search, const std::vector<std::string>& names,
                 std::string_view text) {
  return search.find(text, &name_at, &names, names.data(), sizeof(std::string));
}

// Checks every name of the list and texts around each of them against the plain search.
void expect_as_plain(std::vector<std::string> names, std::mt19937& gen) {
  std::sort(names.begin(), names.end());
  const NameSearch search(names.size(), &name_at, &names);
  std::vector<std::string> texts = {"", std::string(1, '\0'), "\xff", std::string(300, 'a')};
  for (const std::string& n : names) {
    texts.push_back(n);
    texts.push_back(n + '\0');
    texts.push_back(n + "a");
    if (!n.empty()) {
      texts.push_back(n.substr(0, n.size() - 1));
      std::string changed = n;
      changed[gen() % changed.size()] ^= static_cast<char>(1 + gen() % 255);
      texts.push_back(changed);
    }
  }
  for (const std::string& t : texts) {
    ASSERT_EQ(find(search, names, t), plain_search(names, t))
        << "text of " << t.size() << " bytes in a list of " << names.size();
  }
}

std::string vo_trace(const char* what, std::size_t names) {
  return std::string(what) + ", " + std::to_string(names) + " names";
}

// A name over a small alphabet (with the zero byte), so that prefixes, shared parts and equal
// names are common.
std::string random_name(std::mt19937& gen, std::size_t max_size) {
  static const char kBytes[] = {'\0', 'a', 'b', '/', '\xff'};
  std::string s(gen() % (max_size + 1), 'a');
  for (char& c : s) c = kBytes[gen() % sizeof kBytes];
  return s;
}

TEST(NameSearch, AnEmptyListFindsNothing) {
  const std::vector<std::string> names;
  const NameSearch search(0, &name_at, &names);
  EXPECT_EQ(find(search, names, ""), NameSearch::kNone);
  EXPECT_EQ(find(search, names, "a"), NameSearch::kNone);
}

TEST(NameSearch, OneNameIsFoundAndNothingElse) {
  const std::vector<std::string> names = {"assets/a.png"};
  const NameSearch search(1, &name_at, &names);
  EXPECT_EQ(find(search, names, "assets/a.png"), 0u);
  EXPECT_EQ(find(search, names, "assets/a.pn"), NameSearch::kNone);
  EXPECT_EQ(find(search, names, std::string_view("assets/a.png\0", 13)), NameSearch::kNone);
}

TEST(NameSearch, OfEqualNamesTheLastIsFound) {
  const std::vector<std::string> names = {"a", "b", "b", "b", "c", "c", "d"};
  const NameSearch search(names.size(), &name_at, &names);
  EXPECT_EQ(find(search, names, "b"), 3u);
  EXPECT_EQ(find(search, names, "c"), 5u);
  EXPECT_EQ(find(search, names, "a"), 0u);
  EXPECT_EQ(find(search, names, "d"), 6u);
}

TEST(NameSearch, ShorterNamesComeFirstAndBytesCompareUnsigned) {
  std::vector<std::string> names = {"",      "x",     "x/",   "x/y", "x/y/zzzzzzzzzzzz",
                                    "x\x7f", "x\x80", "x\xff"};
  std::sort(names.begin(), names.end());
  const NameSearch search(names.size(), &name_at, &names);
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(find(search, names, names[i]), i);
  EXPECT_EQ(find(search, names, "x/y/zzzzzzzzzzz"), NameSearch::kNone);
}

TEST(NameSearch, LongSharedPrefixesAndLongTexts) {
  // Names that agree on hundreds of bytes and differ in one near the end: every window of the
  // steps agrees, so the names themselves decide, and long texts are compared past the windows.
  std::mt19937 gen(3);
  for (std::size_t prefix : {0, 7, 8, 9, 15, 16, 240, 247, 248, 249, 256, 1000}) {
    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i) {
      names.push_back(std::string(prefix, 'p') + random_name(gen, 12));
    }
    expect_as_plain(names, gen);
  }
}

// Lists at the edges of what a step holds: tails after the shared bytes that end just within,
// at and just past the fourteen bytes a node keeps; names that share up to 253, exactly 254 and
// more bytes beyond a bound with one bound than with the other (past 254 the search reads the
// names); empty names and equal names among them.
TEST(NameSearch, ListsAtTheEdgesOfWhatAStepHolds) {
  std::mt19937 gen(4);
  struct Case {
    const char* what;
    std::vector<std::string> names;
  };
  std::vector<Case> cases;
  for (std::size_t tail : {12, 13, 14, 15, 16, 22}) {
    Case c{"tails", {}};
    for (char last = 'a'; last <= 'h'; ++last) {
      for (const char* head : {"x/", "x/y", "z"}) {
        c.names.push_back(head + std::string(tail - 1, 't') + last);
      }
    }
    cases.push_back(std::move(c));
  }
  for (std::size_t shared : {200, 252, 253, 254, 255, 256, 300, 600}) {
    Case c{"long shares", {"", "", "a", "c", "c", "d"}};
    const std::string q(shared, 'q');
    for (char last = '0'; last <= '9'; ++last) {
      c.names.push_back("b" + q + last);
      c.names.push_back("b" + q + last + q);
      c.names.push_back("b" + q.substr(0, shared / 2) + last);
    }
    cases.push_back(std::move(c));
  }
  for (Case& c : cases) {
    SCOPED_TRACE(vo_trace(c.what, c.names.size()));
    expect_as_plain(c.names, gen);
    // The same names repeated, and among many more, so that they meet every level of the steps.
    std::vector<std::string> more = c.names;
    for (int i = 0; i < 4; ++i) more.insert(more.end(), c.names.begin(), c.names.end());
    for (int i = 0; i < 3000; ++i) more.push_back(random_name(gen, 6));
    expect_as_plain(more, gen);
  }
}

TEST(NameSearch, AgreesWithThePlainSearchOnRandomLists) {
  std::mt19937 gen(1);
  for (std::size_t count : {2, 3, 4, 5, 7, 8, 9, 16, 17, 31, 33, 100, 1000, 4097}) {
    for (std::size_t max_size : {1, 3, 9, 20}) {
      std::vector<std::string> names;
      for (std::size_t i = 0; i < count; ++i) names.push_back(random_name(gen, max_size));
      expect_as_plain(names, gen);
    }
  }
}

TEST(NameSearch, PathsShapedLikeAGamesFiles) {
  std::mt19937 gen(2);
  std::vector<std::string> names;
  for (int i = 0; i < 20000; ++i) {
    names.push_back("assets/maps2/world_" + std::to_string(gen() % 300) + "/tile_" +
                    std::to_string(gen() % 100000) + (gen() % 2 ? ".webp" : ".json"));
  }
  expect_as_plain(names, gen);
}

}  // namespace
}  // namespace vo::vopack
