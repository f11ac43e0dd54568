/*
 * Loads libzip on first use and resolves the functions the unpacking needs into one process-wide
 * ZipLib table. zip_lib() caches the outcome of the single open_zip() call, so a failure to open
 * or resolve is returned to every later caller.
 */
#include "zip_lib.hpp"

#include "lazy_lib.hpp"

namespace fw::update {
namespace {

Result<const ZipLib*> open_zip() {
  // The table is static, so the pointer handed out stays valid for the rest of the process.
  static ZipLib lib;
  auto opened = LazyLib::open("libzip", "libzip.so.4");
  if (!opened) return fail(opened.error());
  opened->find("zip_source_buffer_create", lib.source_buffer_create)
      .find("zip_source_free", lib.source_free)
      .find("zip_open_from_source", lib.open_from_source)
      .find("zip_discard", lib.discard)
      .find("zip_get_num_entries", lib.get_num_entries)
      .find("zip_stat_index", lib.stat_index)
      .find("zip_file_get_external_attributes", lib.file_get_external_attributes)
      .find("zip_fopen_index", lib.fopen_index)
      .find("zip_fread", lib.read)
      .find("zip_fclose", lib.close)
      .find("zip_get_error", lib.get_error)
      .find("zip_file_get_error", lib.file_get_error)
      .find("zip_error_init", lib.error_init)
      .find("zip_error_fini", lib.error_fini)
      .find("zip_error_strerror", lib.error_strerror);
  // The chained lookups are checked together here; if complete() reports a failure, its error is
  // returned and the table is never handed out.
  if (auto found = opened->complete(); !found) return fail(found.error());
  return &lib;
}

}  // namespace

Result<const ZipLib*> zip_lib() {
  // A function-local static is initialised once, so a failed open is cached too and never retried.
  static const Result<const ZipLib*> opened = open_zip();
  return opened;
}

}  // namespace fw::update
