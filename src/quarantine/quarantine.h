// The quarantine store: numbered payloads with ".meta" files in g_quarDir.
#pragma once

#include "core/agent.h"

// Moves the file into quarantine. Returns its entry number (1 or more), or -1
// when it could not be moved. With `id`, only that very file is moved.
long quarantine_file(const char* path, const char* threat, const FileId* id = nullptr);
void quarantine_list();
void quarantine_restore(const char* id);
void quarantine_delete(const char* id);
