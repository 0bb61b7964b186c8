// The file stand-in: read-only ZwCreateFile / ZwQueryInformationFile /
// ZwReadFile over one host folder that plays the Windows system root.
//
// "\SystemRoot\System\S10H1201.csr", "\SystemRoot\system32\drivers\x.bin" and
// "\??\C:\Windows\System32\..." name files below the folder set with
// platform::files::SetSystemRoot. Path components match case-insensitively,
// as on Windows. A name that could leave the folder (a "." or ".."
// component, a host separator, a symbolic link pointing outside) is refused.
//
// Every entry point must be called at PASSIVE_LEVEL; the verifier fails the
// call otherwise. Handles come from the kernel handle table (Kind::File) and
// are closed with ZwClose (platform/kernel/handles.h).
#pragma once

#include <string>

#include "platform/kernel/handles.h"
#include "platform/kernel/ntbase.h"

// ---------------------------------------------------------------------------
// Access rights, sharing, dispositions and options
// ---------------------------------------------------------------------------

#define FILE_READ_DATA 0x0001UL
#define FILE_LIST_DIRECTORY 0x0001UL
#define FILE_WRITE_DATA 0x0002UL
#define FILE_APPEND_DATA 0x0004UL
#define FILE_READ_EA 0x0008UL
#define FILE_WRITE_EA 0x0010UL
#define FILE_EXECUTE 0x0020UL
#define FILE_READ_ATTRIBUTES 0x0080UL
#define FILE_WRITE_ATTRIBUTES 0x0100UL
#define FILE_GENERIC_READ \
    (STANDARD_RIGHTS_READ | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE)

#define FILE_SHARE_READ 0x00000001UL
#define FILE_SHARE_WRITE 0x00000002UL
#define FILE_SHARE_DELETE 0x00000004UL

#define FILE_ATTRIBUTE_READONLY 0x00000001UL
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010UL
#define FILE_ATTRIBUTE_NORMAL 0x00000080UL

#define FILE_SUPERSEDE 0x00000000UL
#define FILE_OPEN 0x00000001UL
#define FILE_CREATE 0x00000002UL
#define FILE_OPEN_IF 0x00000003UL
#define FILE_OVERWRITE 0x00000004UL
#define FILE_OVERWRITE_IF 0x00000005UL

#define FILE_DIRECTORY_FILE 0x00000001UL
#define FILE_WRITE_THROUGH 0x00000002UL
#define FILE_SEQUENTIAL_ONLY 0x00000004UL
#define FILE_SYNCHRONOUS_IO_ALERT 0x00000010UL
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020UL
#define FILE_NON_DIRECTORY_FILE 0x00000040UL

// IO_STATUS_BLOCK.Information after a successful open.
#define FILE_OPENED 0x00000001UL

// ByteOffset of ZwReadFile that means "the current position".
#define FILE_USE_FILE_POINTER_POSITION 0xFFFFFFFEUL

// ---------------------------------------------------------------------------
// Information records
// ---------------------------------------------------------------------------

typedef enum _FILE_INFORMATION_CLASS {
    FileStandardInformation = 5,
    FilePositionInformation = 14,
} FILE_INFORMATION_CLASS;

typedef struct _FILE_STANDARD_INFORMATION {
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER EndOfFile;
    ULONG NumberOfLinks;
    BOOLEAN DeletePending;
    BOOLEAN Directory;
} FILE_STANDARD_INFORMATION, *PFILE_STANDARD_INFORMATION;
static_assert(sizeof(FILE_STANDARD_INFORMATION) == 24);

typedef struct _FILE_POSITION_INFORMATION {
    LARGE_INTEGER CurrentByteOffset;
} FILE_POSITION_INFORMATION, *PFILE_POSITION_INFORMATION;
static_assert(sizeof(FILE_POSITION_INFORMATION) == 8);

// An APC routine of an asynchronous read; the stand-in completes every read
// synchronously and takes none.
typedef VOID (*PIO_APC_ROUTINE)(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);

// ---------------------------------------------------------------------------
// Kernel entry points. PASSIVE_LEVEL only.
// ---------------------------------------------------------------------------

// Opens an existing file or folder for reading: CreateDisposition FILE_OPEN
// (the system root is read-only here), no write access. With
// FILE_SYNCHRONOUS_IO_NONALERT or _ALERT the handle keeps a current position
// for reads without a ByteOffset. IoStatusBlock->Information is FILE_OPENED.
NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                      POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                      PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                      ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength);

// FileStandardInformation (24 bytes) or FilePositionInformation (8 bytes);
// STATUS_INFO_LENGTH_MISMATCH for a smaller buffer.
NTSTATUS ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                PVOID FileInformation, ULONG Length,
                                FILE_INFORMATION_CLASS FileInformationClass);

// Reads up to Length bytes at *ByteOffset, or at the current position when
// ByteOffset is null or FILE_USE_FILE_POINTER_POSITION (synchronous handles
// only). Completes before returning; IoStatusBlock->Information is the
// number of bytes read. STATUS_END_OF_FILE when the offset is at or past the
// end. Event and ApcRoutine must be null.
NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                    PLARGE_INTEGER ByteOffset, PULONG Key);

// ---------------------------------------------------------------------------
// Host API
// ---------------------------------------------------------------------------

namespace platform::files {

// Sets the host folder that \SystemRoot names (for example the repository's
// data/ folder). Handles already open keep their files. An empty folder
// means none: every open fails with STATUS_OBJECT_PATH_NOT_FOUND.
void SetSystemRoot(const std::string& folder);
std::string SystemRoot();

}  // namespace platform::files
