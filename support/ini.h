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
constexpr int INI_LINE_BYTES = 512;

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
int ini_set_string(int handle, const char *section, const char *key, const char *value,
                   uint32_t flags);
int ini_set_bool(int handle, const char *section, const char *key, int value, uint32_t flags);
int ini_set_int(int handle, const char *section, const char *key, int16_t value, uint32_t flags);
int ini_set_uint(int handle, const char *section, const char *key, uint16_t value, uint32_t flags);
int ini_set_long(int handle, const char *section, const char *key, int32_t value, uint32_t flags);
int ini_set_ulong(int handle, const char *section, const char *key, uint32_t value, uint32_t flags);

// Writes the model to the slot's path ("[name]", "key = value" lines and an
// empty line after each section); 0 for a bad handle or a file that cannot be
// created (its reason printed on standard error).
int ini_save(int handle, uint32_t flags);

// Name comparison with the ASCII letters folded.
bool ini_same_name(const char *a, const char *b);
