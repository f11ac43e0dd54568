// libzip, opened when a zip update package is unpacked: the library and what it brings
// along (libcrypto among them) cost every start some 5 ms before its window.
#pragma once

#include <zip.h>

#include "fw/types.hpp"

namespace fw::update {

// The functions the unpacking calls, with libzip's own types.
struct ZipLib {
  decltype(&::zip_source_buffer_create) source_buffer_create;
  decltype(&::zip_source_free) source_free;
  decltype(&::zip_open_from_source) open_from_source;
  decltype(&::zip_discard) discard;
  decltype(&::zip_get_num_entries) get_num_entries;
  decltype(&::zip_stat_index) stat_index;
  decltype(&::zip_file_get_external_attributes) file_get_external_attributes;
  decltype(&::zip_fopen_index) fopen_index;
  decltype(&::zip_fread) read;
  decltype(&::zip_fclose) close;
  decltype(&::zip_get_error) get_error;
  decltype(&::zip_file_get_error) file_get_error;
  decltype(&::zip_error_init) error_init;
  decltype(&::zip_error_fini) error_fini;
  decltype(&::zip_error_strerror) error_strerror;
};

// The library, opened once for the whole process, or why it cannot be.
Result<const ZipLib*> zip_lib();

}  // namespace fw::update
