// The ZIP and SQLite libraries, loaded on the first call into them rather than with the module.
//
// Only the package, table-writing and spool roads call them, yet a linked library is mapped and
// bound at every import (the interpreter loads extensions with RTLD_NOW), and libzip brings a
// cryptography library with thousands of symbols of its own. The extension modules are linked
// with this file, so the core's calls bind to the forwarders below; the first forwarder called
// opens its library and resolves every function the modules use from it, or throws naming the
// library. Once one call has succeeded no later one can fail, so calls made on cleanup paths
// (closing a handle) never throw. The worker and the C++ tests link the libraries directly.

#include <dlfcn.h>
#include <sqlite3.h>
// The forwarders are the module's own, hidden like the rest of it: a module loaded into the
// global scope must not stand in for the real library for anyone else.
#define ZIP_EXTERN
#include <zip.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>

namespace {

struct Library {
  Library(const char* soname, const char* const* names, void** slots)
      : soname(soname), names(names), slots(slots) {}

  const char* soname;
  const char* const* names;  // null-terminated
  void** slots;              // one per name, in the same order
  std::atomic<bool> ready{false};
  std::mutex lock;
};

void open_library(Library& library) {
  const std::lock_guard<std::mutex> guard(library.lock);
  if (library.ready.load(std::memory_order_relaxed)) return;
  // RTLD_LOCAL: the library's symbols stay out of the global scope, as a linked one's would.
  void* handle = dlopen(library.soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    throw std::runtime_error(std::string("cannot load ") + library.soname + ": " +
                             (reason != nullptr ? reason : "unknown error"));
  }
  for (std::size_t i = 0; library.names[i] != nullptr; ++i) {
    void* symbol = dlsym(handle, library.names[i]);
    if (symbol == nullptr) {
      throw std::runtime_error(std::string(library.soname) + " has no " + library.names[i]);
    }
    library.slots[i] = symbol;
  }
  library.ready.store(true, std::memory_order_release);
}

inline void** loaded(Library& library) {
  if (!library.ready.load(std::memory_order_acquire)) open_library(library);
  return library.slots;
}

// The functions the modules call, in slot order; a forwarder calls through its slot with the
// type of the header's own declaration, so a forwarder that differs from it does not compile.
#define VARNU_ZIP_FUNCTIONS(X)                                                                  \
  X(zip_discard) X(zip_error_code_system) X(zip_error_code_zip) X(zip_error_fini)              \
  X(zip_error_init) X(zip_error_init_with_code) X(zip_error_strerror) X(zip_fclose)            \
  X(zip_file_get_error) X(zip_file_get_external_attributes) X(zip_fopen_index) X(zip_fread)    \
  X(zip_get_error) X(zip_get_name) X(zip_get_num_entries) X(zip_open) X(zip_open_from_source)  \
  X(zip_source_buffer_create) X(zip_source_free) X(zip_stat_index) X(zip_stat_init)

#define VARNU_SQLITE_FUNCTIONS(X)                                                               \
  X(sqlite3_bind_blob) X(sqlite3_bind_blob64) X(sqlite3_bind_int) X(sqlite3_bind_int64)         \
  X(sqlite3_bind_null) X(sqlite3_bind_text) X(sqlite3_bind_text64) X(sqlite3_changes)           \
  X(sqlite3_clear_bindings) X(sqlite3_close) X(sqlite3_close_v2) X(sqlite3_column_blob)         \
  X(sqlite3_column_bytes) X(sqlite3_column_int) X(sqlite3_column_int64) X(sqlite3_column_text)  \
  X(sqlite3_column_type) X(sqlite3_errmsg) X(sqlite3_errstr) X(sqlite3_exec)                    \
  X(sqlite3_finalize) X(sqlite3_get_autocommit) X(sqlite3_open_v2) X(sqlite3_prepare_v2)        \
  X(sqlite3_prepare_v3) X(sqlite3_reset) X(sqlite3_step)

#define VARNU_NAME(name) #name,
#define VARNU_SLOT(name) slot_##name,

enum ZipSlot : std::size_t { VARNU_ZIP_FUNCTIONS(VARNU_SLOT) zip_slot_count };
enum SqliteSlot : std::size_t { VARNU_SQLITE_FUNCTIONS(VARNU_SLOT) sqlite_slot_count };

const char* const zip_names[] = {VARNU_ZIP_FUNCTIONS(VARNU_NAME) nullptr};
void* zip_slots[zip_slot_count];
Library zip_library{VARNU_ZIP_SONAME, zip_names, zip_slots};

const char* const sqlite_names[] = {VARNU_SQLITE_FUNCTIONS(VARNU_NAME) nullptr};
void* sqlite_slots[sqlite_slot_count];
Library sqlite_library{VARNU_SQLITE_SONAME, sqlite_names, sqlite_slots};

template <class Function>
inline Function slot(Library& library, std::size_t index) {
  return reinterpret_cast<Function>(loaded(library)[index]);
}

}  // namespace

#define VARNU_ZIP(name) slot<decltype(&::name)>(zip_library, slot_##name)
#define VARNU_SQLITE(name) slot<decltype(&::name)>(sqlite_library, slot_##name)

extern "C" {

void zip_discard(zip_t* archive) { VARNU_ZIP(zip_discard)(archive); }
int zip_error_code_system(const zip_error_t* error) { return VARNU_ZIP(zip_error_code_system)(error); }
int zip_error_code_zip(const zip_error_t* error) { return VARNU_ZIP(zip_error_code_zip)(error); }
void zip_error_fini(zip_error_t* error) { VARNU_ZIP(zip_error_fini)(error); }
void zip_error_init(zip_error_t* error) { VARNU_ZIP(zip_error_init)(error); }
void zip_error_init_with_code(zip_error_t* error, int code) {
  VARNU_ZIP(zip_error_init_with_code)(error, code);
}
const char* zip_error_strerror(zip_error_t* error) { return VARNU_ZIP(zip_error_strerror)(error); }
int zip_fclose(zip_file_t* file) { return VARNU_ZIP(zip_fclose)(file); }
zip_error_t* zip_file_get_error(zip_file_t* file) { return VARNU_ZIP(zip_file_get_error)(file); }
int zip_file_get_external_attributes(zip_t* archive, zip_uint64_t index, zip_flags_t flags,
                                     zip_uint8_t* system, zip_uint32_t* attributes) {
  return VARNU_ZIP(zip_file_get_external_attributes)(archive, index, flags, system, attributes);
}
zip_file_t* zip_fopen_index(zip_t* archive, zip_uint64_t index, zip_flags_t flags) {
  return VARNU_ZIP(zip_fopen_index)(archive, index, flags);
}
zip_int64_t zip_fread(zip_file_t* file, void* buffer, zip_uint64_t size) {
  return VARNU_ZIP(zip_fread)(file, buffer, size);
}
zip_error_t* zip_get_error(zip_t* archive) { return VARNU_ZIP(zip_get_error)(archive); }
const char* zip_get_name(zip_t* archive, zip_uint64_t index, zip_flags_t flags) {
  return VARNU_ZIP(zip_get_name)(archive, index, flags);
}
zip_int64_t zip_get_num_entries(zip_t* archive, zip_flags_t flags) {
  return VARNU_ZIP(zip_get_num_entries)(archive, flags);
}
zip_t* zip_open(const char* path, int flags, int* error) { return VARNU_ZIP(zip_open)(path, flags, error); }
zip_t* zip_open_from_source(zip_source_t* source, int flags, zip_error_t* error) {
  return VARNU_ZIP(zip_open_from_source)(source, flags, error);
}
zip_source_t* zip_source_buffer_create(const void* data, zip_uint64_t size, int free_data,
                                       zip_error_t* error) {
  return VARNU_ZIP(zip_source_buffer_create)(data, size, free_data, error);
}
void zip_source_free(zip_source_t* source) { VARNU_ZIP(zip_source_free)(source); }
int zip_stat_index(zip_t* archive, zip_uint64_t index, zip_flags_t flags, zip_stat_t* stat) {
  return VARNU_ZIP(zip_stat_index)(archive, index, flags, stat);
}
void zip_stat_init(zip_stat_t* stat) { VARNU_ZIP(zip_stat_init)(stat); }

int sqlite3_bind_blob(sqlite3_stmt* statement, int index, const void* value, int size,
                      void (*destructor)(void*)) {
  return VARNU_SQLITE(sqlite3_bind_blob)(statement, index, value, size, destructor);
}
int sqlite3_bind_blob64(sqlite3_stmt* statement, int index, const void* value, sqlite3_uint64 size,
                        void (*destructor)(void*)) {
  return VARNU_SQLITE(sqlite3_bind_blob64)(statement, index, value, size, destructor);
}
int sqlite3_bind_int(sqlite3_stmt* statement, int index, int value) {
  return VARNU_SQLITE(sqlite3_bind_int)(statement, index, value);
}
int sqlite3_bind_int64(sqlite3_stmt* statement, int index, sqlite3_int64 value) {
  return VARNU_SQLITE(sqlite3_bind_int64)(statement, index, value);
}
int sqlite3_bind_null(sqlite3_stmt* statement, int index) {
  return VARNU_SQLITE(sqlite3_bind_null)(statement, index);
}
int sqlite3_bind_text(sqlite3_stmt* statement, int index, const char* value, int size,
                      void (*destructor)(void*)) {
  return VARNU_SQLITE(sqlite3_bind_text)(statement, index, value, size, destructor);
}
int sqlite3_bind_text64(sqlite3_stmt* statement, int index, const char* value, sqlite3_uint64 size,
                        void (*destructor)(void*), unsigned char encoding) {
  return VARNU_SQLITE(sqlite3_bind_text64)(statement, index, value, size, destructor, encoding);
}
int sqlite3_changes(sqlite3* db) { return VARNU_SQLITE(sqlite3_changes)(db); }
int sqlite3_clear_bindings(sqlite3_stmt* statement) {
  return VARNU_SQLITE(sqlite3_clear_bindings)(statement);
}
int sqlite3_close(sqlite3* db) { return VARNU_SQLITE(sqlite3_close)(db); }
int sqlite3_close_v2(sqlite3* db) { return VARNU_SQLITE(sqlite3_close_v2)(db); }
const void* sqlite3_column_blob(sqlite3_stmt* statement, int column) {
  return VARNU_SQLITE(sqlite3_column_blob)(statement, column);
}
int sqlite3_column_bytes(sqlite3_stmt* statement, int column) {
  return VARNU_SQLITE(sqlite3_column_bytes)(statement, column);
}
int sqlite3_column_int(sqlite3_stmt* statement, int column) {
  return VARNU_SQLITE(sqlite3_column_int)(statement, column);
}
sqlite3_int64 sqlite3_column_int64(sqlite3_stmt* statement, int column) {
  return VARNU_SQLITE(sqlite3_column_int64)(statement, column);
}
const unsigned char* sqlite3_column_text(sqlite3_stmt* statement, int column) {
  return VARNU_SQLITE(sqlite3_column_text)(statement, column);
}
int sqlite3_column_type(sqlite3_stmt* statement, int column) {
  return VARNU_SQLITE(sqlite3_column_type)(statement, column);
}
const char* sqlite3_errmsg(sqlite3* db) { return VARNU_SQLITE(sqlite3_errmsg)(db); }
const char* sqlite3_errstr(int code) { return VARNU_SQLITE(sqlite3_errstr)(code); }
int sqlite3_exec(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**), void* argument,
                 char** error) {
  return VARNU_SQLITE(sqlite3_exec)(db, sql, callback, argument, error);
}
int sqlite3_finalize(sqlite3_stmt* statement) { return VARNU_SQLITE(sqlite3_finalize)(statement); }
int sqlite3_get_autocommit(sqlite3* db) { return VARNU_SQLITE(sqlite3_get_autocommit)(db); }
int sqlite3_open_v2(const char* filename, sqlite3** db, int flags, const char* vfs) {
  return VARNU_SQLITE(sqlite3_open_v2)(filename, db, flags, vfs);
}
int sqlite3_prepare_v2(sqlite3* db, const char* sql, int size, sqlite3_stmt** statement, const char** tail) {
  return VARNU_SQLITE(sqlite3_prepare_v2)(db, sql, size, statement, tail);
}
int sqlite3_prepare_v3(sqlite3* db, const char* sql, int size, unsigned int flags, sqlite3_stmt** statement,
                       const char** tail) {
  return VARNU_SQLITE(sqlite3_prepare_v3)(db, sql, size, flags, statement, tail);
}
int sqlite3_reset(sqlite3_stmt* statement) { return VARNU_SQLITE(sqlite3_reset)(statement); }
int sqlite3_step(sqlite3_stmt* statement) { return VARNU_SQLITE(sqlite3_step)(statement); }

}  // extern "C"
