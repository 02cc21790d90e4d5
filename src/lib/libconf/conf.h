// The configuration store: loads a configuration file (or text held in
// memory) into a handle, answers typed lookups by section and key, edits
// entries and writes the file back.
//
// Section names and keys are case-sensitive. The back-end is chosen by the
// file name (the INI back-end takes "*.ini|*.qvi|*.inf|*.cfg|*.dat").
//
// Ownership: the load functions return a handle created with `new`; the
// caller releases it with conf_free (or holds it in a conf_ptr). Texts
// returned as `const char*` belong to the handle and stay valid until the
// handle is freed or that entry changes.
//
// Threads: a handle has no lock; one thread at a time may use it. Loading
// and freeing separate handles from several threads is safe.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct conf_handle;

// The back-end type number of the INI back-end (for conf_load_str).
inline constexpr int CONF_TYPE_INI = 0;

// The text the typed getters use as default to tell "not present" apart.
inline constexpr const char* CONF_NOT_EXIST_VAL = "NOT_EXIST_VAL_!!!";

// Loads a file; null when the name is null, no back-end accepts it or the
// file cannot be read or parsed.
conf_handle* conf_load(const char* file);
// Like conf_load, but creates the file (empty) when it does not exist.
conf_handle* conf_create_load(const char* file);
// Parses configuration text held in memory with the back-end of `type`
// (CONF_TYPE_INI). The handle has no file name and cannot be saved.
conf_handle* conf_load_str(const char* text, int type);
// Releases a handle (null is accepted).
void conf_free(conf_handle* h);

struct conf_free_deleter {
  void operator()(conf_handle* h) const { conf_free(h); }
};
using conf_ptr = std::unique_ptr<conf_handle, conf_free_deleter>;

// The value of section/key, or `def` when the entry does not exist (an entry
// without value gives null).
const char* conf_get_str(conf_handle* h, const char* section, const char* key, const char* def);
// The value as a decimal integer; `def` when missing, 0 when empty.
int conf_get_int(conf_handle* h, const char* section, const char* key, int def);
// The value as a size with unit suffixes ("2M" = 2097152); `def` when missing.
uint64_t conf_get_size(conf_handle* h, const char* section, const char* key, uint64_t def);
// `path` is "section<TAB>key", or "section:key" (first ':') when it holds no
// tab; without either, or when the entry is missing, `def` is returned.
const char* conf_get_path(conf_handle* h, const char* path, const char* def);

bool conf_has_section(conf_handle* h, const char* section);
bool conf_has_key(conf_handle* h, const char* section, const char* key);
// Section names in slot order (insertion order unless entries were deleted).
std::vector<std::string> conf_sections(conf_handle* h);
// Keys of a section, without the section prefix, in slot order.
std::vector<std::string> conf_keys(conf_handle* h, const char* section);
// Keys of a section mapped to their values (CONF_NOT_EXIST_VAL for a key
// without value).
std::map<std::string, std::string> conf_section_map(conf_handle* h, const char* section);

// Creates the section when needed and sets section/key to a copy of
// `value` (null stores a key without value). 0 or -1.
int conf_set_str(conf_handle* h, const char* section, const char* key, const char* value);
// Stores `value` formatted as "%d".
int conf_set_int(conf_handle* h, const char* section, const char* key, int value);
// Writes the handle back to its file. 0 or -1.
int conf_save(conf_handle* h);

// Numbered lists: the values of the keys "0", "1", ... of a section.
// conf_list_get returns the values of the all-digit keys in slot order.
std::vector<std::string> conf_list_get(conf_handle* h, const char* section);
// Appends `value` unless it is already listed, rewriting the keys "0".."n-1".
// 0 (also when already listed) or -1.
int conf_list_add(conf_handle* h, const char* section, const char* value);
// Removes `value`, rewriting the keys from "0" and deleting the last key.
// 0, or -1 when the value is not listed.
int conf_list_del(conf_handle* h, const char* section, const char* value);

// Removes one key. 0, or -1 when it does not exist.
int conf_del_key(conf_handle* h, const char* section, const char* key);
// Removes a section and all its keys. 0, or -1 when it does not exist.
int conf_del_section(conf_handle* h, const char* section);
// Renames a section and the prefix of its keys; -1 ("nsec=%s exist error")
// when the new name exists or the old one does not.
int conf_rename_section(conf_handle* h, const char* old_section, const char* new_section);
// Renaming a key is not supported: logs "noimpl" and returns -1.
int conf_rename_key(conf_handle* h, const char* section, const char* old_key, const char* new_key);
// Writes the entries to standard output in the save format.
void conf_dump(conf_handle* h);

// One-shot helpers: load `file`, read one value, free it again. The default
// is returned when the file cannot be loaded or the entry is missing.
std::string conf_file_get_str(const char* file, const char* section, const char* key, const char* def);
int conf_file_get_int(const char* file, const char* section, const char* key, int def);

// For every key of every section of `target` that also exists in `source`,
// copies the source's value into the target; saves the target when at least
// one value was copied. Returns the number of copied values, or -1 when
// either file cannot be loaded or the save fails.
int conf_update(const char* target, const char* source);
