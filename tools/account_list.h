// A list of accounts as plain text, as an operator types it or a spreadsheet
// exports it, and an account as a line of such a list.
//
// A list has one account a line: the user id, a tab, the class, a tab and
// the balance, in the locale's charset (platform/charset.h). A line may end
// in CR LF; an empty line, one of blanks alone, and one whose first
// character is '#' say nothing. The id and the class are read as a list
// shows them on a terminal: each character becomes its code page 437 byte,
// the charset the account file holds, so that "Märta" typed in UTF-8 or in
// Latin-1 is stored as 'M', 84h, "rta". UTF-8's byte order mark at the
// start of a list is skipped in a UTF-8 locale and refused in any other
// (where its bytes would read as letters of the first id); a list that
// begins with UTF-16's is refused as a whole, with one fault on line 1; so is
// a record file, and a text that holds a zero byte (another kind of file:
// the fault names the zero's line).
//
// A line is refused, with the reason in words, when it holds a carriage
// return but at its end (a list of CR line ends); when it has not three fields;
// when its id is empty, or longer than ACCOUNT_LIST_ID_LIMIT characters; when
// its class is longer than ACCOUNT_LIST_CLASS_LIMIT, the longest that vtrel
// selects; when a field holds a control character, bytes that are no text in
// the locale's charset, or a character that code page 437 lacks; when its
// balance is not a whole number of the signed 32-bit range (blanks around it
// aside: a reason quotes at most 24 bytes of it, each but printable ASCII as
// '?'); and when its id is that of an earlier line as the account file's
// first key tells ids apart (their first 30 bytes, the letters a to z in
// either case).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "account/account.h"

constexpr size_t ACCOUNT_LIST_ID_LIMIT = sizeof(user_account::user_id) - 1;  // 255
constexpr size_t ACCOUNT_LIST_CLASS_LIMIT = 15;
constexpr size_t ACCOUNT_LIST_KEY_BYTES = 30;  // of the id, that key 0 compares

struct listed_account {
  uint32_t line = 0;  // its line in the list, from 1
  std::string id;     // code page 437
  std::string cls;    // code page 437
  int32_t balance = 0;
};

struct list_fault {
  uint32_t line;       // the refused line, from 1
  std::string why;     // in words, without the line's number
  bool whole = false;  // the list is refused as a whole (a file of another kind)
};

struct account_list {
  std::vector<listed_account> accounts;  // the lines read, in the list's order
  std::vector<list_fault> faults;        // the lines refused, in the list's order
};

// Reads the list held in text into *out. May throw std::bad_alloc.
void account_list_read(std::string_view text, account_list *out);

// The account file's record of a listed account: its three fields, and zero
// in every other byte.
user_account account_list_record(const listed_account &a);

// The list line of an account, with its line end, in the locale's charset:
// into *line, or false with the reason in *why when its id or class holds a
// byte that a list cannot show (a control, or a character that the locale's
// charset lacks), or when its id begins with '#' (the line would be read back
// as a comment).
bool account_list_line(const user_account &a, std::string *line, std::string *why);
