// INI configuration files: up to 16 held in memory at once, each reached
// through a handle (0 to 15). A file is read once, at open, into a model of
// sections (in file order) and their keys (in file order); lookups, getters
// and setters work on the model, and ini_save writes it back.
//
// Section names, key names and boolean words compare with the ASCII letters
// folded and every other byte exact; paths compare exactly, as this
// platform's file names are case-sensitive. Every operation takes a flags word that
// says what to report through the log module: INI_REPORT_ERRORS (bad handle,
// unreadable file, bad lines; with it, exhausted memory and a full handle
// table end the program with status 1 instead of failing the call),
// INI_REPORT_NO_SECTION, INI_REPORT_NO_KEY, INI_REPORT_NO_FILE, and
// INI_CREATE (open for updating: a file that fails the read-and-write test
// gives an empty model). Flags 0 make every operation silent. A failed call
// leaves nothing allocated behind. Single-threaded: one global handle table.
//
// Reading a file: a line ends at a line feed, a carriage return and line
// feed, or a lone carriage return; a UTF-8 byte-order mark at the start of
// the file is skipped. A line yields at most INI_LINE_CHARS (511) characters:
// the rest of a longer line is read, and counted, as a line of its own.
// "[name]" starts a section (the text up to the first ']', blanks kept);
// "name = value" is a key (the name trimmed of blanks, the value from the
// first non-blank after '=' to the line's end, a Ctrl-Z or the end of the
// text, trailing blanks kept); lines starting with '#' or ';', lines without
// '=' and keys before the first section are ignored.
//
// Files read back as they were written: the setters store only what a saved
// file gives back unchanged (see ini_set_string), and ini_save writes every
// line within INI_LINE_CHARS, so saving and opening again yields the same
// model, for models read from files and for models built by the setters.
#pragma once

#include <cstdint>

constexpr int INI_MAX_FILES = 16;
constexpr uint32_t INI_REPORT_ERRORS = 0x01;
constexpr uint32_t INI_REPORT_NO_SECTION = 0x02;
constexpr uint32_t INI_REPORT_NO_KEY = 0x04;
constexpr uint32_t INI_REPORT_NO_FILE = 0x08;
constexpr uint32_t INI_CREATE = 0x10;

constexpr uint32_t INI_IN_USE = 0x01;
constexpr uint32_t INI_LOADED = 0x02;
constexpr int INI_LINE_BYTES = 512;                 // a line and its terminator
constexpr int INI_LINE_CHARS = INI_LINE_BYTES - 1;  // the longest line read as one

struct ini_key {
  ini_key *next;
  char *name;
  char *value;
};

struct ini_section {
  ini_section *next;
  char *name;
  ini_key *keys;
};

struct ini_file {
  char *path;             // the resolved path; identifies the file
  ini_section *sections;  // in file order
  uint32_t state;         // INI_IN_USE, INI_LOADED
};

extern ini_file ini_files[INI_MAX_FILES];

// Marks every slot free without releasing anything; for the program's start.
void ini_init();
// Resolves name along PATH, claims a slot (a second open of an equal path
// shares the first one's handle) and reads the file. 1 and *handle when open
// and loaded, 0 when the open failed (*handle may have been written).
int ini_open(const char *name, int *handle, uint32_t flags);
// Frees the slot and its model without writing the file; 0 for a bad handle.
int ini_close(int handle, uint32_t flags);

ini_file *ini_slot(int handle, uint32_t flags);
int ini_claim(const char *path, uint32_t flags);
ini_section *ini_new_section(const char *name, uint32_t flags);
// The value is kept up to its first carriage return, line feed or Ctrl-Z.
ini_key *ini_new_key(const char *name, const char *value, uint32_t flags);

// Lookups: the first item of a name, or null.
ini_section *ini_find_section(int handle, const char *section, uint32_t flags);
ini_key *ini_find_key(int handle, const char *section, const char *key, uint32_t flags);

// Enumeration. Names handed out are the model's own texts, valid until the
// handle is closed. Handing such a text back steps from that very item, so a
// loop over repeated names ends; any other text steps from the first item of
// that name.
int ini_first_section(int handle, const char **section, uint32_t flags);
int ini_next_section(int handle, const char **section, uint32_t flags);
int ini_first_key(int handle, const char *section, const char **key, uint32_t flags);
int ini_next_key(int handle, const char *section, const char **key, uint32_t flags);

// Getters write their output only on success (preset the default). Numbers
// convert as strtol / strtoul with base 0 on 32 bits; the 16-bit forms keep
// the low 16 bits. ini_get_string cuts the value to size - 1 characters.
int ini_get_string(int handle, const char *section, const char *key, char *buffer, int size,
                   int *length, uint32_t flags);
int ini_get_bool(int handle, const char *section, const char *key, int *value, uint32_t flags);
int ini_get_int(int handle, const char *section, const char *key, int16_t *value, uint32_t flags);
int ini_get_uint(int handle, const char *section, const char *key, uint16_t *value, uint32_t flags);
int ini_get_long(int handle, const char *section, const char *key, int32_t *value, uint32_t flags);
int ini_get_ulong(int handle, const char *section, const char *key, uint32_t *value,
                  uint32_t flags);

// Setters replace a key's value, or add the key (and its section) at the end.
// A replacement that cannot be allocated leaves the old value in place.
// Text that a saved file would not give back as it is, or that would change
// the file's structure, is refused (0, and with INI_REPORT_ERRORS an error
// report saying why): a section name holding ']' or a line end (carriage
// return or line feed) or longer than INI_LINE_CHARS - 2; a key name holding
// '=' or a line end, beginning or ending with a blank, or beginning with '[',
// '#' or ';'; a value holding a line end or Ctrl-Z, or beginning with a
// blank; a key name and value longer than INI_LINE_CHARS - 1 together (the
// line "name=value" must fit). Every other byte is stored as it is.
int ini_set_string(int handle, const char *section, const char *key, const char *value,
                   uint32_t flags);
int ini_set_bool(int handle, const char *section, const char *key, int value, uint32_t flags);
int ini_set_int(int handle, const char *section, const char *key, int16_t value, uint32_t flags);
int ini_set_uint(int handle, const char *section, const char *key, uint16_t value, uint32_t flags);
int ini_set_long(int handle, const char *section, const char *key, int32_t value, uint32_t flags);
int ini_set_ulong(int handle, const char *section, const char *key, uint32_t value, uint32_t flags);

// Writes the model to the slot's path: "[name]", then "key = value" for each
// key ("key=value" where the blanks would take the line past INI_LINE_CHARS),
// and an empty line after each section. The file is written beside its
// target (under a short name of its own, .ini-save-PID-N: platform/files.h),
// every write, the flush to disk and the close are checked, and only then is it renamed over the
// target, with the old file's permissions and owner; on any failure the old
// file is left as it was, the file beside it is removed, the reason is printed
// on standard error in the form of perror ("path: reason") whatever the flags,
// with INI_REPORT_ERRORS also reported as "Cannot save INI file \"path\".",
// and the result is 0 (also for a bad handle). A symbolic link is followed:
// the file it names is replaced and the link stays. A target that exists and
// is no regular file (a device such as /dev/null, a FIFO) is written in place,
// as renaming over it would destroy it. The directory must be writable.
// Hard links to the old file keep the old contents.
int ini_save(int handle, uint32_t flags);

// Name comparison with the ASCII letters folded.
bool ini_same_name(const char *a, const char *b);
// Space, tab, line feed, vertical tab, form feed or carriage return.
bool ini_is_blank(char c);
