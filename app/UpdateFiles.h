// Where the updater puts its files, so that a run killed at any moment leaves the product
// as it was, or a record that makes the next run finish or report the unpack:
//   <archive>.part     the download while it arrives; it takes the archive's place only
//                      when it is whole, so a failed download never touches the archive
//   update.unpacking   beside the updater: names the archive being unpacked; written
//                      before the first entry, removed once every entry is in place
#pragma once

#include "base/SysUtils.h"

#include <windows.h>

// The file the download goes to until it is whole.
AnsiString DownloadName(const AnsiString& archive);
// Puts the whole download in the archive's place (written through to the disk); false with
// the system's error in `error`.
bool ReplaceArchive(const AnsiString& download, const AnsiString& archive, DWORD& error);

// The record of an unpack under way, in `folder` (the program folder, with its '\').
// `archive` is the archive's name relative to the folder.
AnsiString UnpackRecordName(const AnsiString& folder);
// Whole on the disk before it returns true.
bool WriteUnpackRecord(const AnsiString& folder, const AnsiString& archive);
// True when a record is there; `archive` is the name it holds (empty when it holds none).
bool ReadUnpackRecord(const AnsiString& folder, AnsiString& archive);
void RemoveUnpackRecord(const AnsiString& folder);

// A temporary file of the zip engine ("~ze" hex digits ".tmp"): made beside each file it
// replaces, so only a killed run leaves one.
bool IsEngineTempName(const AnsiString& name);
// Deletes those in the folder and the folders below it (links are not followed).
void RemoveEngineLeftovers(const AnsiString& folder);

// True for the first updater of this folder; the claim holds until the process ends.
bool ClaimProgramFolder(const AnsiString& folder);
