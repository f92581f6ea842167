// The record manager call and the data file layer.
#include "datafile/datafile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "datafile/record_call.h"
#include "platform/clock.h"
#include "recman/status.h"
#include "recman_helpers.h"
#include "test_helpers.h"

namespace {

// A stand-in record manager that records the last request and answers with
// a chosen status.
pc_record_request last_request;
int16_t answer = 0;
void fake_manager(pc_record_request *r) {
  last_request = *r;
  *r->status = answer;
}

class BtrCall : public ::testing::Test {
 protected:
  void SetUp() override {
    pc_set_record_vector(0x1234, PC_RECORD_MANAGER_OFFSET, fake_manager);
    file.record_length = 10;
    current_file = &file;
    answer = 0;
  }
  void TearDown() override { current_file = nullptr; }
  datafile file{};
};

TEST_F(BtrCall, BuildsTheParameterBlock) {
  char data[10], key[20];
  EXPECT_EQ(btr_call(6, data, key, -1, 10), 0);
  EXPECT_EQ(last_request.data, data);
  EXPECT_EQ(last_request.data_length, 10);
  EXPECT_EQ(last_request.position_block, file.pos_block);
  EXPECT_EQ(last_request.position_38, file.pos_block + 38);
  EXPECT_EQ(last_request.operation, 6);
  EXPECT_EQ(last_request.key, key);
  EXPECT_EQ(last_request.key_length, 255);
  EXPECT_EQ(last_request.key_number, 255);
  EXPECT_EQ(last_request.status, &btr_status);
  EXPECT_EQ(last_request.interface_id, 0x6176);
  btr_call(1, nullptr, nullptr, 0x0102, 0);
  EXPECT_EQ(last_request.data, nullptr);
  EXPECT_EQ(last_request.key, nullptr);
  EXPECT_EQ(last_request.key_number, 2);
}

TEST_F(BtrCall, RepairsStatus22OnlyForRecordReads) {
  char data[16];
  std::memset(data, 'x', sizeof data);
  answer = RM_BUFFER_TOO_SHORT;
  EXPECT_EQ(btr_call(23, data, nullptr, 0, 10), 0);
  EXPECT_EQ(btr_repaired, 1);
  EXPECT_EQ(data[9], 0);
  EXPECT_EQ(data[10], 'x');
  EXPECT_EQ(btr_call(6, data, nullptr, 0, 12), 0);  // the file's length counts, not the caller's
  EXPECT_EQ(btr_call(22, data, nullptr, 0, 4), RM_BUFFER_TOO_SHORT);  // Get Position
  EXPECT_EQ(btr_repaired, 0);
  EXPECT_EQ(btr_call(3, data, nullptr, 0, 10), RM_BUFFER_TOO_SHORT);   // Update
  EXPECT_EQ(btr_call(15, data, nullptr, 0, 16), RM_BUFFER_TOO_SHORT);  // Stat
  answer = 0;
  EXPECT_EQ(btr_call(23, data, nullptr, 0, 10), 0);
  EXPECT_EQ(btr_repaired, 0);
}

// A record manager that could not get memory is not a failed operation: even
// a try that accepts every status ends in the out-of-memory report.
TEST_F(BtrCall, MemoryFailureIsTheOutOfMemoryReport) {
  static_assert(BTR_OUT_OF_MEMORY == RM_OUT_OF_MEMORY);
  const auto folder = fresh_folder("btr_memory");
  EXPECT_EXIT(
      {
        ASSERT_EQ(chdir(folder.c_str()), 0);
        pc_set_delay_hook([](unsigned) {});
        answer = RM_OUT_OF_MEMORY;
        char data[10];
        df_try_get_absolute(data, 0, 0);
      },
      ::testing::ExitedWithCode(90), "");
  const std::string log = read_file(folder / "CATASTRO.TXT");
  EXPECT_NE(log.find(" There is not enough memory to continue.\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("BTRIEVE"), std::string::npos);
}

TEST(BtrCallAbsent, EndsTheProgramWithoutARequest) {
  const auto folder = fresh_folder("btr_absent");
  EXPECT_EXIT(
      {
        ASSERT_EQ(chdir(folder.c_str()), 0);
        pc_set_delay_hook([](unsigned) {});
        pc_set_record_vector(0, 0x0034, fake_manager);
        last_request.operation = 999;
        btr_call(0, nullptr, nullptr, 0, 0);
      },
      ::testing::ExitedWithCode(90), "");
  const std::string log = read_file(folder / "CATASTRO.TXT");
  EXPECT_NE(log.find("Run BTRIEVE /P:2048 first, before running this program!\n"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// The data file layer over the real record manager.
// ---------------------------------------------------------------------------

class DataFiles : public InFreshFolder {
 protected:
  DataFiles() : InFreshFolder("datafile_") {}
  void SetUp() override {
    rm_install();
    InFreshFolder::SetUp();
    pc_set_delay_hook([](unsigned) {});
  }
  void TearDown() override {
    InFreshFolder::TearDown();
    pc_set_delay_hook(nullptr);
  }
};

TEST_F(DataFiles, KeyLengthsAndKeyBuffer) {
  ASSERT_EQ(create_file("two.dat", layout_block(20, {{{1, 4, 0}, {5, 6, 0}},
                                                     {{11, 2, SEG_DUPLICATES},
                                                      {13, 2, SEG_DUPLICATES},
                                                      {15, 2, SEG_DUPLICATES}}})),
            0);
  datafile *f = df_open("two.dat", 20);
  EXPECT_EQ(current_file, f);
  EXPECT_EQ(selection_stack[0], f);
  EXPECT_EQ(f->key_lengths[0], 10);
  EXPECT_EQ(f->key_lengths[1], 6);
  EXPECT_EQ(df_key_lengths(), 11);
  EXPECT_STREQ(f->file_name, "two.dat");
  df_close(f);
  EXPECT_EQ(current_file, nullptr);
  EXPECT_EQ(selection_stack[0], nullptr);
}

TEST_F(DataFiles, RecordOperations) {
  ASSERT_EQ(create_file("ops.dat",
                        layout_block(12, {{{1, 4, 0}}, {{5, 2, SEG_DUPLICATES | SEG_MODIFIABLE}}})),
            0);
  datafile *f = df_open("ops.dat", 12);
  EXPECT_EQ(df_query(nullptr, 0, 62), 0);  // empty: not found, no report
  EXPECT_EQ(df_record_count(), 0);
  EXPECT_EQ(df_stat_record_length(), 12);
  char rec[13] = "bbbbxx......";
  df_insert(rec);
  std::memcpy(rec, "aaaaxx", 6);
  EXPECT_EQ(df_try_insert(rec), 1);
  EXPECT_EQ(df_try_insert(rec), 0);  // duplicate
  std::memcpy(rec, "ccccyy", 6);
  df_insert_length(rec, 12);
  EXPECT_EQ(df_record_count(), 3);
  EXPECT_EQ(df_query("aaaa", 0, 55), 1);  // Get Equal, key only
  EXPECT_EQ(df_query("zzzz", 0, 55), 0);
  char buffer[12];
  df_get(buffer, "bbbb", 0, 5);
  EXPECT_EQ(std::string(buffer, 4), "bbbb");
  EXPECT_EQ(df_last_length(), 12);
  const int32_t position = df_absolute();
  EXPECT_EQ(df_query_np(56), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(f->record_buffer), 4), "cccc");
  EXPECT_EQ(df_query_np(56), 0);  // after the last: not found, no report
  df_get_absolute(buffer, position, 1);
  EXPECT_EQ(f->last_key, 1);
  EXPECT_EQ(df_try_get_absolute(buffer, 9999, 0), 0);
  std::memcpy(buffer, "bbbbzz", 6);
  df_get_absolute(buffer, position, 0);
  buffer[11] = '!';
  df_update(buffer);
  EXPECT_EQ(df_obtain(buffer, "bbbb", 0, 5), 1);
  EXPECT_EQ(buffer[11], '!');
  EXPECT_EQ(df_obtain(buffer, "qqqq", 0, 5), 0);
  df_get(buffer, "aaaa", 0, 5);
  EXPECT_EQ(df_obtain_same(buffer, 0, 6), 0);  // the next record has another key
  df_delete();
  EXPECT_EQ(df_record_count(), 2);
  EXPECT_EQ(df_step(buffer, 33), 1);
  df_step_absolute(buffer);
  EXPECT_EQ(df_step(buffer, 24), 0);
  df_close(f);
}

TEST_F(DataFiles, ShortStatIsAReportNotAnOverrun) {
  ASSERT_EQ(create_file("s.dat", layout_block(12, {{{1, 4, 0}}})), 0);
  EXPECT_EXIT(
      {
        df_open("s.dat", 12);
        df_stat(665);
      },
      ::testing::ExitedWithCode(90), "");
  EXPECT_NE(read_file(folder / "CATASTRO.TXT").find("BTRIEVE STAT ERROR 22 ON FILE \"s.dat\""),
            std::string::npos);
}

TEST_F(DataFiles, OpenFailureNamesTheFile) {
  EXPECT_EXIT(df_open("nofile.dat", 338), ::testing::ExitedWithCode(90), "");
  EXPECT_NE(read_file(folder / "CATASTRO.TXT").find("BTRIEVE OPEN ERROR 12 ON FILE \"nofile.dat\""),
            std::string::npos);
}

TEST_F(DataFiles, MoreThan24KeysAreRefused) {
  std::vector<std::vector<key_segment>> keys;
  for (uint16_t k = 0; k < 25; ++k)
    keys.push_back({{static_cast<uint16_t>(k + 1), 1, SEG_DUPLICATES}});
  ASSERT_EQ(create_file("many.dat", layout_block(30, keys)), 0);
  EXPECT_EXIT(df_open("many.dat", 30), ::testing::ExitedWithCode(90), "");
  EXPECT_NE(read_file(folder / "CATASTRO.TXT").find("FILE \"many.dat\" HAS 25 KEYS, MORE THAN 24"),
            std::string::npos);
}

TEST_F(DataFiles, CreateThroughTheLayer) {
  auto layout = layout_block(30, {{{1, 4, 0}}});
  df_create("made.dat", layout.data(), static_cast<uint16_t>(layout.size()), -1);
  EXPECT_TRUE(std::filesystem::exists("made.dat"));
  EXPECT_EQ(current_file->file_name, nullptr);
  EXPECT_EXIT(df_create("made.dat", layout.data(), static_cast<uint16_t>(layout.size()), -1),
              ::testing::ExitedWithCode(90), "");
  EXPECT_NE(read_file(folder / "CATASTRO.TXT").find("BTRIEVE CREATE ERROR 59 ON FILE \"made.dat\""),
            std::string::npos);
}

TEST(SelectionStack, KeepsTenAndRestores) {
  datafile files[11] = {};
  for (datafile &f : files) df_select(&f);
  EXPECT_EQ(current_file, &files[10]);
  EXPECT_EQ(selection_stack[9], &files[1]);
  df_restore();
  EXPECT_EQ(current_file, &files[9]);
  EXPECT_EQ(selection_stack[8], &files[1]);
  EXPECT_EQ(selection_stack[9], &files[1]);
  df_close(nullptr);  // nothing sent, nothing freed
  EXPECT_EQ(current_file, nullptr);
  df_close(&files[3]);  // file_name null: nothing sent
  EXPECT_EQ(current_file, &files[3]);
  for (auto &entry : selection_stack) entry = nullptr;
  current_file = nullptr;
}

}  // namespace
