// Base types of the kernel stand-in: the integer widths, status codes, IRQL
// levels, strings and the pool and debug-print entry points that every other
// platform header and the driver build on.
//
// Widths follow the 64-bit Windows data model (LLP64): LONG and ULONG are 32
// bits even though the host compiler's `long` is 64. WCHAR is a 16-bit code
// unit (char16_t); driver code writes wide literals as u"...".
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Integer and pointer types
// ---------------------------------------------------------------------------

typedef void VOID;
typedef void* PVOID;
typedef const void* PCVOID;
typedef char CHAR;
typedef char* PCHAR;
typedef char* PSTR;
typedef const char* PCSTR;
typedef unsigned char UCHAR;
typedef UCHAR* PUCHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef USHORT* PUSHORT;
typedef int32_t LONG;
typedef LONG* PLONG;
typedef uint32_t ULONG;
typedef ULONG* PULONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uintptr_t ULONG_PTR;
typedef ULONG_PTR* PULONG_PTR;
typedef intptr_t LONG_PTR;
typedef size_t SIZE_T;
typedef SIZE_T* PSIZE_T;
typedef UCHAR BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int32_t INT32;
typedef char16_t WCHAR;
typedef WCHAR* PWCH;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef PVOID HANDLE;
typedef HANDLE* PHANDLE;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID;
typedef const GUID* REFGUID;

inline bool IsEqualGUID(const GUID& a, const GUID& b)
{
    const UCHAR* pa = reinterpret_cast<const UCHAR*>(&a);
    const UCHAR* pb = reinterpret_cast<const UCHAR*>(&b);
    for (int i = 0; i < 16; ++i) {
        if (pa[i] != pb[i]) return false;
    }
    return true;
}

#define FIELD_OFFSET(type, field) offsetof(type, field)
#define CONTAINING_RECORD(address, type, field) \
    (reinterpret_cast<type*>(reinterpret_cast<PUCHAR>(address) - offsetof(type, field)))
#define UNREFERENCED_PARAMETER(p) ((void)(p))

// ---------------------------------------------------------------------------
// Status values
// ---------------------------------------------------------------------------

typedef LONG NTSTATUS;
typedef NTSTATUS* PNTSTATUS;

#define NT_SUCCESS(status) (static_cast<NTSTATUS>(status) >= 0)

#define STATUS_SUCCESS static_cast<NTSTATUS>(0x00000000L)
#define STATUS_WAIT_0 static_cast<NTSTATUS>(0x00000000L)
#define STATUS_TIMEOUT static_cast<NTSTATUS>(0x00000102L)
#define STATUS_PENDING static_cast<NTSTATUS>(0x00000103L)
#define STATUS_MORE_PROCESSING_REQUIRED static_cast<NTSTATUS>(0xC0000016L)
#define STATUS_BUFFER_OVERFLOW static_cast<NTSTATUS>(0x80000005L)
#define STATUS_NO_MORE_ENTRIES static_cast<NTSTATUS>(0x8000001AL)
#define STATUS_UNSUCCESSFUL static_cast<NTSTATUS>(0xC0000001L)
#define STATUS_NOT_IMPLEMENTED static_cast<NTSTATUS>(0xC0000002L)
#define STATUS_INVALID_PARAMETER static_cast<NTSTATUS>(0xC000000DL)
#define STATUS_NO_SUCH_DEVICE static_cast<NTSTATUS>(0xC000000EL)
#define STATUS_INVALID_DEVICE_REQUEST static_cast<NTSTATUS>(0xC0000010L)
#define STATUS_END_OF_FILE static_cast<NTSTATUS>(0xC0000011L)
#define STATUS_NO_MEMORY static_cast<NTSTATUS>(0xC0000017L)
#define STATUS_ACCESS_DENIED static_cast<NTSTATUS>(0xC0000022L)
#define STATUS_BUFFER_TOO_SMALL static_cast<NTSTATUS>(0xC0000023L)
#define STATUS_OBJECT_TYPE_MISMATCH static_cast<NTSTATUS>(0xC0000024L)
#define STATUS_OBJECT_NAME_INVALID static_cast<NTSTATUS>(0xC0000033L)
#define STATUS_OBJECT_NAME_NOT_FOUND static_cast<NTSTATUS>(0xC0000034L)
#define STATUS_OBJECT_NAME_COLLISION static_cast<NTSTATUS>(0xC0000035L)
#define STATUS_OBJECT_PATH_NOT_FOUND static_cast<NTSTATUS>(0xC000003AL)
#define STATUS_DATA_ERROR static_cast<NTSTATUS>(0xC000003EL)
#define STATUS_INSUFFICIENT_RESOURCES static_cast<NTSTATUS>(0xC000009AL)
#define STATUS_DEVICE_DATA_ERROR static_cast<NTSTATUS>(0xC000009CL)
#define STATUS_DEVICE_NOT_CONNECTED static_cast<NTSTATUS>(0xC000009DL)
#define STATUS_NOT_SUPPORTED static_cast<NTSTATUS>(0xC00000BBL)
#define STATUS_IO_TIMEOUT static_cast<NTSTATUS>(0xC00000B5L)
#define STATUS_DEVICE_NOT_READY static_cast<NTSTATUS>(0xC00000A3L)
#define STATUS_INVALID_DEVICE_STATE static_cast<NTSTATUS>(0xC0000184L)
#define STATUS_CANCELLED static_cast<NTSTATUS>(0xC0000120L)
#define STATUS_NOT_FOUND static_cast<NTSTATUS>(0xC0000225L)
#define STATUS_DEVICE_BUSY static_cast<NTSTATUS>(0x80000011L)
#define STATUS_INVALID_BUFFER_SIZE static_cast<NTSTATUS>(0xC0000206L)
#define STATUS_DEVICE_REMOVED static_cast<NTSTATUS>(0xC00002B6L)

// Further values used by the stand-ins and the driver.
#define STATUS_WAIT_1 static_cast<NTSTATUS>(0x00000001L)
#define STATUS_WAIT_2 static_cast<NTSTATUS>(0x00000002L)
#define STATUS_WAIT_3 static_cast<NTSTATUS>(0x00000003L)
#define STATUS_WAIT_63 static_cast<NTSTATUS>(0x0000003FL)
#define STATUS_ABANDONED static_cast<NTSTATUS>(0x00000080L)
#define STATUS_USER_APC static_cast<NTSTATUS>(0x000000C0L)
#define STATUS_ALERTED static_cast<NTSTATUS>(0x00000101L)
#define STATUS_NOT_ALL_ASSIGNED static_cast<NTSTATUS>(0x00000106L)
#define STATUS_NO_DATA_DETECTED static_cast<NTSTATUS>(0x80000022L)
#define STATUS_INVALID_INFO_CLASS static_cast<NTSTATUS>(0xC0000003L)
#define STATUS_INFO_LENGTH_MISMATCH static_cast<NTSTATUS>(0xC0000004L)
#define STATUS_INVALID_HANDLE static_cast<NTSTATUS>(0xC0000008L)
#define STATUS_NO_SUCH_FILE static_cast<NTSTATUS>(0xC000000FL)
#define STATUS_OBJECT_PATH_SYNTAX_BAD static_cast<NTSTATUS>(0xC000003BL)
#define STATUS_SEMAPHORE_LIMIT_EXCEEDED static_cast<NTSTATUS>(0xC0000047L)
#define STATUS_DELETE_PENDING static_cast<NTSTATUS>(0xC0000056L)
#define STATUS_REVISION_MISMATCH static_cast<NTSTATUS>(0xC0000059L)
#define STATUS_FILE_IS_A_DIRECTORY static_cast<NTSTATUS>(0xC00000BAL)
#define STATUS_UNEXPECTED_IO_ERROR static_cast<NTSTATUS>(0xC00000E9L)
#define STATUS_INVALID_PARAMETER_1 static_cast<NTSTATUS>(0xC00000EFL)
#define STATUS_INVALID_PARAMETER_2 static_cast<NTSTATUS>(0xC00000F0L)
#define STATUS_INVALID_PARAMETER_3 static_cast<NTSTATUS>(0xC00000F1L)
#define STATUS_NOT_A_DIRECTORY static_cast<NTSTATUS>(0xC0000103L)
#define STATUS_CANNOT_DELETE static_cast<NTSTATUS>(0xC0000121L)
#define STATUS_FILE_CLOSED static_cast<NTSTATUS>(0xC0000128L)
#define STATUS_KEY_DELETED static_cast<NTSTATUS>(0xC000017CL)
#define STATUS_CHILD_MUST_BE_VOLATILE static_cast<NTSTATUS>(0xC0000181L)
#define STATUS_REQUEST_ABORTED static_cast<NTSTATUS>(0xC0000240L)
#define STATUS_NO_MATCH static_cast<NTSTATUS>(0xC0000272L)
#define STATUS_POWER_STATE_INVALID static_cast<NTSTATUS>(0xC00002D3L)
#define STATUS_DEVICE_POWERED_OFF static_cast<NTSTATUS>(0xC000048FL)
#define STATUS_FAIL_CHECK static_cast<NTSTATUS>(0xC0000229L)
#define STATUS_FILE_TOO_LARGE static_cast<NTSTATUS>(0xC0000904L)

// ---------------------------------------------------------------------------
// Interrupt request levels
// ---------------------------------------------------------------------------

typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;

#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 15

// Current IRQL of the calling thread (thread-local in the stand-in).
KIRQL KeGetCurrentIrql();

// ---------------------------------------------------------------------------
// Lists and strings
// ---------------------------------------------------------------------------

typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

typedef struct _UNICODE_STRING {
    USHORT Length;         // bytes, without terminator
    USHORT MaximumLength;  // bytes
    PWCH Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _ANSI_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} ANSI_STRING, *PANSI_STRING;

// ---------------------------------------------------------------------------
// Objects, I/O status and access masks shared by the registry, file and
// thread calls
// ---------------------------------------------------------------------------

typedef ULONG ACCESS_MASK;
#define GENERIC_READ 0x80000000UL
#define GENERIC_WRITE 0x40000000UL
#define GENERIC_ALL 0x10000000UL
#define SYNCHRONIZE 0x00100000UL
#define DELETE 0x00010000UL
#define READ_CONTROL 0x00020000UL
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_ALL 0x001F0000UL
#define MAXIMUM_ALLOWED 0x02000000UL

typedef struct _IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

#define OBJ_INHERIT 0x00000002L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_KERNEL_HANDLE 0x00000200L

typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

#define InitializeObjectAttributes(p, n, a, r, s) \
    do {                                          \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);  \
        (p)->RootDirectory = (r);                 \
        (p)->Attributes = (a);                    \
        (p)->ObjectName = (n);                    \
        (p)->SecurityDescriptor = (s);            \
        (p)->SecurityQualityOfService = nullptr;  \
    } while (0)

inline VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    USHORT length = 0;
    if (SourceString != nullptr) {
        while (SourceString[length / sizeof(WCHAR)] != 0) length += sizeof(WCHAR);
    }
    DestinationString->Length = length;
    DestinationString->MaximumLength =
        SourceString ? static_cast<USHORT>(length + sizeof(WCHAR)) : 0;
    DestinationString->Buffer = const_cast<PWCH>(SourceString);
}

// ---------------------------------------------------------------------------
// Pool
// ---------------------------------------------------------------------------

typedef enum _POOL_TYPE {
    NonPagedPool = 0,
    PagedPool = 1,
} POOL_TYPE;

// The stand-in records the allocating site of every block, so the public name
// is a macro that passes the caller's file and line along. Driver code calls
// ExAllocatePoolWithTag exactly as it would on Windows.
PVOID ExAllocatePoolWithTagAt(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag, const char* File,
                              int Line);
#define ExAllocatePoolWithTag(PoolType, NumberOfBytes, Tag) \
    ExAllocatePoolWithTagAt((PoolType), (NumberOfBytes), (Tag), __FILE__, __LINE__)
VOID ExFreePoolWithTag(PVOID P, ULONG Tag);

// ---------------------------------------------------------------------------
// Extended processor state
// ---------------------------------------------------------------------------

typedef ULONGLONG ULONG64;

// The AVX register state (the upper halves of the 256-bit registers).
#define XSTATE_AVX 2
#define XSTATE_MASK_AVX (1ULL << XSTATE_AVX)

// Kernel code that uses registers beyond the legacy SSE state brackets that
// use with a save and the matching restore, on the same thread at the same
// IRQL, innermost first. The stand-in keeps the thread's chain of saves in
// the record itself (Prev) and checks the pairing.
typedef struct _XSTATE_SAVE {
    struct _XSTATE_SAVE* Prev;
    ULONG64 Mask;
    KIRQL Irql;
} XSTATE_SAVE, *PXSTATE_SAVE;

// At or below DISPATCH_LEVEL. May fail (low-resources simulation, kind
// "xstate"); the caller must then not touch the state it asked for.
NTSTATUS KeSaveExtendedProcessorState(ULONG64 Mask, PXSTATE_SAVE XStateSave);
VOID KeRestoreExtendedProcessorState(PXSTATE_SAVE XStateSave);

// ---------------------------------------------------------------------------
// Debug output: goes to a sink that tests can read (platform/kernel/debugsink.h)
// ---------------------------------------------------------------------------

ULONG DbgPrint(PCSTR Format, ...) __attribute__((format(printf, 1, 2)));

// Memory helpers the driver uses by their kernel names.
#define RtlZeroMemory(Destination, Length) __builtin_memset((Destination), 0, (Length))
#define RtlFillMemory(Destination, Length, Fill) __builtin_memset((Destination), (Fill), (Length))
#define RtlCopyMemory(Destination, Source, Length) \
    __builtin_memcpy((Destination), (Source), (Length))
#define RtlMoveMemory(Destination, Source, Length) \
    __builtin_memmove((Destination), (Source), (Length))
#define RtlEqualMemory(a, b, n) (__builtin_memcmp((a), (b), (n)) == 0)
