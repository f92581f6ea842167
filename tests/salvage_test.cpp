// The salvage on every hostile file of tests/recman_hostile.h, in every
// order: a file whose layout is out of place is refused as open refuses it;
// of any other, each of its records is either saved or named as left out,
// and what is saved loads into a file of the same layout that passes the
// check.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "recman/recman.h"
#include "recman/status.h"
#include "recman_helpers.h"
#include "recman_hostile.h"
#include "test_helpers.h"

namespace {

class Salvage : public InFreshFolder {
 protected:
  Salvage() : InFreshFolder("salvage_") {}
  void SetUp() override {
    rm_install();
    InFreshFolder::SetUp();
  }
};

// The file specification of an open file, as Stat gives it.
std::vector<uint8_t> stat_spec(const std::string &name) {
  uint8_t block[128] = {};
  std::string key = name;
  if (rm_call(0, block, nullptr, nullptr, key.data(), -2) != 0) return {};
  std::vector<uint8_t> spec(4096);
  uint16_t length = static_cast<uint16_t>(spec.size());
  char k[256];
  const int16_t status = rm_call(15, block, spec.data(), &length, k, 0);
  rm_call(1, block, nullptr, nullptr, nullptr, 0);
  if (status != 0) return {};
  spec.resize(length);
  return spec;
}

TEST_F(Salvage, EveryHostileFileGivesWhatCanBeReadAndNamesTheRest) {
  const std::vector<uint8_t> healthy_spec = hostile::spec();
  int n = 0;
  for (const hostile::edit &e : hostile::edits()) {
    const std::string name = "hostile" + std::to_string(n++) + ".dat";
    ASSERT_EQ(hostile::make_file(name), 0) << e.what;
    ASSERT_TRUE(hostile::apply(name, e)) << e.what;
    // A layout that Stat cannot give is the healthy one, as the host's
    // status report would give it.
    std::vector<uint8_t> spec = stat_spec(name);
    if (spec.empty()) spec = healthy_spec;
    for (const int key_number : {-1, 0, 1, 2}) {
      const std::string what = std::string(e.what) + ", key " + std::to_string(key_number);
      std::vector<std::string> saved;
      std::set<int64_t> left_out;
      const int status = rm_salvage_file(
          name.c_str(), key_number,
          [&](std::string_view record) {
            saved.emplace_back(record);
            return true;
          },
          [&](const rm_salvage_note &note) {
            if (note.kind == SALVAGE_LEFT_OUT) {
              EXPECT_EQ(note.position, note.last_position) << what << ": a whole part of the file";
              left_out.insert(note.position);
            }
            EXPECT_FALSE(note.why.empty()) << what;
            return true;
          });
      if (e.open_status) {
        EXPECT_EQ(status, e.open_status) << what;
        continue;
      }
      ASSERT_EQ(status, 0) << what;
      EXPECT_EQ(saved.size() + left_out.size(), static_cast<size_t>(hostile::RECORDS)) << what;
      if (e.status == 0) {
        EXPECT_TRUE(left_out.empty()) << what;
      }

      const std::string copy = "copy.dat";
      std::remove(copy.c_str());
      ASSERT_EQ(create_file(copy, spec), 0) << what;
      uint8_t block[128] = {};
      std::string key = copy;
      ASSERT_EQ(rm_call(0, block, nullptr, nullptr, key.data(), 0), 0) << what;
      for (std::string &record : saved) {
        uint16_t length = static_cast<uint16_t>(record.size());
        char k[256];
        EXPECT_EQ(rm_call(2, block, record.data(), &length, k, 0), 0) << what << ": a record saved";
      }
      rm_call(1, block, nullptr, nullptr, nullptr, 0);
      EXPECT_TRUE(file_is_sound(copy)) << what;
    }
  }
}

// A callback that asks to stop ends the salvage there, with status 0.
TEST_F(Salvage, EndsWhenTold) {
  ASSERT_EQ(hostile::make_file("f.dat"), 0);
  int saved = 0;
  EXPECT_EQ(rm_salvage_file(
                "f.dat", 0, [&](std::string_view) { return ++saved < 3; },
                [](const rm_salvage_note &) { return true; }),
            0);
  EXPECT_EQ(saved, 3);
  EXPECT_EQ(rm_salvage_file(
                "f.dat", 3, [](std::string_view) { return true; },
                [](const rm_salvage_note &) { return true; }),
            RM_INVALID_KEY_NUMBER);
  EXPECT_EQ(rm_salvage_file(
                "missing.dat", -1, [](std::string_view) { return true; },
                [](const rm_salvage_note &) { return true; }),
            RM_FILE_NOT_FOUND);
}

}  // namespace
