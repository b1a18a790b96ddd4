#pragma once
// The unpacker itself, the only code that uses the archive library. On Linux it is built into
// the unpacking library beside the program (unpack_module.h), so the program maps the archive
// library and its own dependencies only once it unpacks something; on Windows it is part of
// the program.

#include "engine/archive_unpack.h"

// UnpackArchive as described in engine/archive_unpack.h, run in this module.
UnpackResult UnpackArchiveHere(const std::wstring& archive, const std::wstring& target,
                               UnpackProgress* progress, const std::atomic<bool>* cancel);
