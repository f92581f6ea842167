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
// Copies the whole request before answering, so a test can examine it after the call has returned.
// The status goes out through the pointer that the caller put into the request.
void fake_manager(pc_record_request *r) {
  last_request = *r;
  *r->status = answer;
}

class BtrCall : public ::testing::Test {
 protected:
  // The record length of 10 is what the repair test counts from. The answer is a global, so it is
  // reset here to keep one test's status out of the next.
  void SetUp() override {
    pc_set_record_vector(0x1234, PC_RECORD_MANAGER_OFFSET, fake_manager);
    file.record_length = 10;
    current_file = &file;
    answer = 0;
  }
  // The file is a member of the fixture, so current_file would dangle once the fixture is
  // destroyed.
  void TearDown() override { current_file = nullptr; }
  datafile file{};
};

TEST_F(BtrCall, BuildsTheParameterBlock) {
  char data[10], key[20];
  EXPECT_EQ(btr_call(RM_OP_GET_NEXT, data, key, -1, 10), 0);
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
  btr_call(RM_OP_CLOSE, nullptr, nullptr, 0x0102, 0);
  EXPECT_EQ(last_request.data, nullptr);
  EXPECT_EQ(last_request.key, nullptr);
  EXPECT_EQ(last_request.key_number, 2);
}

TEST_F(BtrCall, RepairsStatus22OnlyForRecordReads) {
  char data[16];
  std::memset(data, 'x', sizeof data);
  answer = RM_BUFFER_TOO_SHORT;
  EXPECT_EQ(btr_call(RM_OP_GET_DIRECT, data, nullptr, 0, 10), 0);
  EXPECT_EQ(btr_repaired, 1);
  EXPECT_EQ(data[9], 0);
  EXPECT_EQ(data[10], 'x');
  EXPECT_EQ(btr_call(RM_OP_GET_NEXT, data, nullptr, 0, 12),
            0);  // the file's length counts, not the caller's
  EXPECT_EQ(btr_call(RM_OP_GET_POSITION, data, nullptr, 0, 4),
            RM_BUFFER_TOO_SHORT);  // Get Position
  EXPECT_EQ(btr_repaired, 0);
  EXPECT_EQ(btr_call(RM_OP_UPDATE, data, nullptr, 0, 10), RM_BUFFER_TOO_SHORT);  // Update
  EXPECT_EQ(btr_call(RM_OP_STAT, data, nullptr, 0, 16), RM_BUFFER_TOO_SHORT);    // Stat
  answer = 0;
  EXPECT_EQ(btr_call(RM_OP_GET_DIRECT, data, nullptr, 0, 10), 0);
  EXPECT_EQ(btr_repaired, 0);
}

// A record manager that could not get memory is not a failed operation: even
// a try that accepts every status ends in the out-of-memory report.
TEST_F(BtrCall, MemoryFailureIsTheOutOfMemoryReport) {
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
        btr_call(RM_OP_OPEN, nullptr, nullptr, 0, 0);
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
  // The tests above leave the fake manager's vector installed, so the real record manager is put
  // in place before each test here.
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
  ASSERT_EQ(create_file("two.dat", make_layout_block(20, {{{1, 4, 0}, {5, 6, 0}},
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

// The record operations on a real file, one named case each. Every case
// starts from the same file: keys "bbbb", "aaaa" and "cccc" (key 0, unique;
// key 1, two bytes at 5, duplicates), inserted in that order.
struct file_case {
  const char *name;
  void (*run)(datafile *f);
};

// ops.dat, empty, opened: key 0 four bytes at 1, key 1 two at 5.
datafile *open_empty_file() {
  EXPECT_EQ(
      create_file("ops.dat",
                  make_layout_block(12, {{{1, 4, 0}}, {{5, 2, SEG_DUPLICATES | SEG_MODIFIABLE}}})),
      0);
  return df_open("ops.dat", 12);
}

datafile *open_three_records() {
  datafile *f = open_empty_file();
  char rec[13] = "bbbbxx......";
  df_insert(rec);
  std::memcpy(rec, "aaaaxx", 6);
  EXPECT_EQ(df_try_insert(rec), 1);
  std::memcpy(rec, "ccccyy", 6);
  df_insert_length(rec, 12);
  return f;
}

const file_case FILE_CASES[] = {
    {"a duplicate key is refused by a try, which says 0",
     [](datafile *) {
       char rec[13] = "aaaaxx......";
       EXPECT_EQ(df_try_insert(rec), 0);
       EXPECT_EQ(df_record_count(), 3);
     }},
    {"a key-only query finds a key or says 0",
     [](datafile *) {
       EXPECT_EQ(df_query("aaaa", 0, 55), 1);  // Get Equal, key only
       EXPECT_EQ(df_query("zzzz", 0, 55), 0);
     }},
    {"a get by key fills the buffer and gives the record's length",
     [](datafile *) {
       char buffer[12];
       df_get(buffer, "bbbb", 0, 5);
       EXPECT_EQ(std::string(buffer, 4), "bbbb");
       EXPECT_EQ(df_last_length(), 12);
     }},
    {"a query-np reads the next key into the file's buffer, and says 0 after the last",
     [](datafile *f) {
       char buffer[12];
       df_get(buffer, "bbbb", 0, 5);
       EXPECT_EQ(df_query_np(56), 1);
       EXPECT_EQ(std::string(reinterpret_cast<char *>(f->record_buffer), 4), "cccc");
       EXPECT_EQ(df_query_np(56), 0);  // after the last: not found, no report
     }},
    {"a get absolute sets the key; a position that holds nothing is tried",
     [](datafile *f) {
       char buffer[12];
       df_get(buffer, "bbbb", 0, 5);
       const int32_t position = df_absolute();
       df_get_absolute(buffer, position, 1);
       EXPECT_EQ(f->last_key, 1);
       EXPECT_EQ(df_try_get_absolute(buffer, 9999, 0), 0);
     }},
    {"an update after a get absolute is found by obtain; a missing key obtains 0",
     [](datafile *) {
       char buffer[12];
       df_get(buffer, "bbbb", 0, 5);
       const int32_t position = df_absolute();
       std::memcpy(buffer, "bbbbzz", 6);
       df_get_absolute(buffer, position, 0);
       buffer[11] = '!';
       df_update(buffer);
       EXPECT_EQ(df_obtain(buffer, "bbbb", 0, 5), 1);
       EXPECT_EQ(buffer[11], '!');
       EXPECT_EQ(df_obtain(buffer, "qqqq", 0, 5), 0);
     }},
    {"obtain-same says 0 when the next record has another key; a delete counts",
     [](datafile *) {
       char buffer[12];
       df_get(buffer, "aaaa", 0, 5);
       EXPECT_EQ(df_obtain_same(buffer, 0, 6), 0);  // the next record has another key
       df_delete();
       EXPECT_EQ(df_record_count(), 2);
     }},
    {"steps: the first, the next by position, then 0 at the end",
     [](datafile *) {
       char buffer[12];
       df_get(buffer, "aaaa", 0, 5);
       df_delete();
       EXPECT_EQ(df_step(buffer, 33), 1);
       df_step_absolute(buffer);
       EXPECT_EQ(df_step(buffer, 24), 0);
     }},
};

TEST_F(DataFiles, AnEmptyFile) {
  datafile *f = open_empty_file();
  EXPECT_EQ(df_query(nullptr, 0, 62), 0);  // empty: not found, no report
  EXPECT_EQ(df_record_count(), 0);
  EXPECT_EQ(df_stat_record_length(), 12);
  df_close(f);
}

TEST_F(DataFiles, RecordOperations) {
  for (const file_case &c : FILE_CASES) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove("ops.dat");
    datafile *f = open_three_records();
    EXPECT_EQ(df_record_count(), 3);
    c.run(f);
    df_close(f);
  }
}

// ---------------------------------------------------------------------------
// The data file layer alone, over a fake record manager behind btr_request:
// what each operation sends, and what it makes of each status.
// ---------------------------------------------------------------------------

struct sent_request {
  uint16_t operation;
  void *data;
  void *key;
  int16_t key_number;
  uint16_t length;
};
sent_request sent;
int16_t fake_status = 0;

int16_t fake_record_manager(uint16_t operation, void *data, void *key, int16_t key_number,
                            uint16_t length) {
  sent = {operation, data, key, key_number, length};
  btr_status = fake_status;
  btr_length = length;
  return fake_status;
}

class LayerAlone : public ::testing::Test {
 protected:
  void SetUp() override {
    btr_request = fake_record_manager;
    file.record_length = 12;
    file.key_buffer = key_buffer;
    file.record_buffer = record_buffer;
    file.key_lengths[0] = 4;
    file.key_lengths[1] = 2;
    file.last_key = 1;
    current_file = &file;
    sent = {};
  }
  void TearDown() override {
    btr_request = btr_call;
    current_file = nullptr;
  }
  datafile file{};
  uint8_t key_buffer[8] = {};
  uint8_t record_buffer[12] = {};
};

struct layer_case {
  const char *name;
  int16_t status;  // the fake's answer
  int16_t (*run)(char *buffer);
  int16_t result;                                    // what the operation returns
  uint16_t operation;                                // what it sends
  int16_t key_number;                                // with which key
  enum { NO_DATA, OWN_BUFFER, CALLER_BUFFER } data;  // the data buffer sent
};

const layer_case LAYER_CASES[] = {
    {"a query that finds: 1", 0, [](char *) { return df_query("aaaa", 0, 55); }, 1, 55, 0,
     layer_case::NO_DATA},
    {"a query that finds nothing (4): 0", 4, [](char *) { return df_query("aaaa", 0, 55); }, 0, 55,
     0, layer_case::NO_DATA},
    {"a query at the end (9): 0", 9, [](char *) { return df_query(nullptr, 0, 62); }, 0, 62, 0,
     layer_case::NO_DATA},
    {"a query-np sends the code less 50, the last key, the file's buffer", 0,
     [](char *) { return df_query_np(56); }, 1, 6, 1, layer_case::OWN_BUFFER},
    {"a negative key number is the last key", 0,
     [](char *b) { return df_obtain(b, nullptr, -1, 5); }, 1, 5, 1, layer_case::CALLER_BUFFER},
    {"a null buffer is the file's record buffer", 0,
     [](char *) { return df_obtain(nullptr, nullptr, 0, 5); }, 1, 5, 0, layer_case::OWN_BUFFER},
    {"an obtain that finds nothing (4): 0", 4, [](char *b) { return df_obtain(b, "zz", 1, 5); }, 0,
     5, 1, layer_case::CALLER_BUFFER},
    {"a tried insert of a duplicate (5): 0", 5, [](char *b) { return df_try_insert(b); }, 0, 2, 0,
     layer_case::CALLER_BUFFER},
    {"a tried update of a duplicate (5): 0, with the last key", 5,
     [](char *b) { return df_try_update(b); }, 0, 3, 1, layer_case::CALLER_BUFFER},
    {"a step at the end (9): 0", 9, [](char *b) { return df_step(b, 24); }, 0, 24, 0,
     layer_case::CALLER_BUFFER},
    {"a tried get absolute of any failure: 0", 43,
     [](char *b) { return df_try_get_absolute(b, 7, 0); }, 0, 23, 0, layer_case::CALLER_BUFFER},
};

TEST_F(LayerAlone, EachOperationSendsAndAccepts) {
  for (const layer_case &c : LAYER_CASES) {
    SCOPED_TRACE(c.name);
    file.last_key = 1;
    fake_status = c.status;
    char buffer[12] = {};
    EXPECT_EQ(c.run(buffer), c.result);
    EXPECT_EQ(sent.operation, c.operation);
    EXPECT_EQ(sent.key_number, c.key_number);
    void *const data[] = {nullptr, record_buffer, buffer};
    EXPECT_EQ(sent.data, data[c.data]);
  }
}

// A key value given goes into the key buffer, its key's length of it; the
// key number given becomes the last key.
TEST_F(LayerAlone, AKeyValueIsCopiedForItsKeyLength) {
  fake_status = 0;
  std::memcpy(key_buffer, "........", 8);
  EXPECT_EQ(df_query("abcdefgh", 0, 55), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(key_buffer), 8), "abcd....");
  EXPECT_EQ(sent.key, key_buffer);
  EXPECT_EQ(file.last_key, 0);
  EXPECT_EQ(sent.length, 12);
}

// Any status an operation does not accept is the fatal report, naming the
// report, the status and the file.
TEST_F(LayerAlone, AnyOtherStatusIsTheFatalReport) {
  const auto folder = fresh_folder("layer_fatal");
  EXPECT_EXIT(
      {
        ASSERT_EQ(chdir(folder.c_str()), 0);
        pc_set_delay_hook([](unsigned) {});
        file.file_name = const_cast<char *>("fake.dat");
        fake_status = 5;  // a duplicate is no "not found"
        df_query("aaaa", 0, 55);
      },
      ::testing::ExitedWithCode(90), "");
  EXPECT_NE(read_file(folder / "CATASTRO.TXT").find("BTRIEVE QUERY ERROR 5 ON FILE \"fake.dat\""),
            std::string::npos);
}

TEST_F(DataFiles, ShortStatIsAReportNotAnOverrun) {
  ASSERT_EQ(create_file("s.dat", make_layout_block(12, {{{1, 4, 0}}})), 0);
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
  ASSERT_EQ(create_file("many.dat", make_layout_block(30, keys)), 0);
  EXPECT_EXIT(df_open("many.dat", 30), ::testing::ExitedWithCode(90), "");
  EXPECT_NE(read_file(folder / "CATASTRO.TXT").find("FILE \"many.dat\" HAS 25 KEYS, MORE THAN 24"),
            std::string::npos);
}

TEST_F(DataFiles, CreateThroughTheLayer) {
  auto layout = make_layout_block(30, {{{1, 4, 0}}});
  df_create("made.dat", layout.data(), static_cast<uint16_t>(layout.size()), -1);
  EXPECT_TRUE(std::filesystem::exists("made.dat"));
  EXPECT_EQ(current_file->file_name, nullptr);
  EXPECT_EXIT(df_create("made.dat", layout.data(), static_cast<uint16_t>(layout.size()), -1),
              ::testing::ExitedWithCode(90), "");
  EXPECT_NE(read_file(folder / "CATASTRO.TXT").find("BTRIEVE CREATE ERROR 59 ON FILE \"made.dat\""),
            std::string::npos);
}

// Selecting eleven files pushes files[0] off the ten entries, leaving files[10] on top and
// files[1] last. df_restore drops the top and moves the rest up by one. The last entry keeps its
// value, so files[1] then stands in both entries 8 and 9.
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
  // The files are local to this test, so the globals must let go of them before it returns.
  for (auto &entry : selection_stack) entry = nullptr;
  current_file = nullptr;
}

}  // namespace
