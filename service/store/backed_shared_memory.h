// The way the job store reaches its files: SQLite's own, except that the blocks of the shared
// memory file (`jobs.sqlite-shm`) are reserved before SQLite uses what it maps of it.
//
// SQLite grows that file by writing one byte into each memory page and then writes the
// pages through a shared mapping. On a file system whose blocks are smaller than a page (ext4
// with 1 KiB blocks), the rest of each page has no block yet; when the file system is full,
// the first write there cannot get one, and the kernel ends the process with SIGBUS. With
// the pages given their blocks as they are mapped (a write fault taken ahead, without
// writing), the file system's refusal comes back as SQLITE_FULL instead, and the store
// reports a full disk.
#pragma once

// The name to open the store's connections with (sqlite3_open_v2); registered on the first
// call, from any thread.
const char* BackedSharedMemoryVfs();
