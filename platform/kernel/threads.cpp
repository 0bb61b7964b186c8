// System threads, thread objects and the object manager's reference counts.
//
// A thread object made by PsCreateSystemThread holds one reference for its
// handle and one for the running thread; it is signalled when the thread
// ends and freed with its last reference. Threads the stand-in did not
// create (the host's, the DPC and worker threads) get a thread object of
// their own on first KeGetCurrentThread, which lives as long as the thread.
#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <thread>
#include <unordered_map>

#include "platform/kernel/ddi.h"
#include "platform/kernel/internal.h"
#include "platform/kernel/lockorder.h"
#include "platform/kernel/verifier.h"

using namespace platform::kernel::detail;
using platform::verifier::Fail;

// Runs driver threads on host threads and keeps the reference counts behind thread pointers and
// handles. PsCreateSystemThread builds a ThreadRecord in pool memory, registers its address and
// starts ThreadMain, which runs the routine, signals the header and drops the running thread's
// reference; closing the handle drops the other. The registry maps live object addresses to their
// kind, so the Ob routines can check a raw pointer before they cast it and pass it on to thread or
// device counting. The registry has its own mutex, the counts are atomic, and waits and priorities
// go through the dispatcher lock.
struct _OBJECT_TYPE {
    const char* name;
};

namespace {

_OBJECT_TYPE g_threadType{"Thread"};
POBJECT_TYPE g_threadTypePointer = &g_threadType;

// KTHREAD must stay at offset 0: objects are registered by their ThreadRecord address but looked
// up through a PKTHREAD, and both have to give the same void pointer. A virtual function added
// here could move the base and make lookups fail. Records in pool memory end in Destroy, the
// foreign ones with a plain delete.
struct ThreadRecord : KTHREAD {
    std::atomic<LONG_PTR> references{0};
    bool system = false;     // made by PsCreateSystemThread
    bool permanent = false;  // a thread's own object for threads the stand-in did not create
    PKSTART_ROUTINE start = nullptr;
    PVOID context = nullptr;
    std::thread thread;
};

// Thrown by PsTerminateSystemThread and caught at the bottom of the thread.
struct TerminateThread {};

// Set only while ThreadMain runs on this thread, so null means that PsCreateSystemThread did not
// make the thread.
thread_local ThreadRecord* t_current = nullptr;

// The destructor runs at thread exit and ignores the reference count, so a reference to such an
// object does not prolong its life. It unregisters first, so that no lookup finds an address
// already freed.
struct ForeignThread {
    ThreadRecord* object = nullptr;
    ~ForeignThread()
    {
        if (object != nullptr) {
            UnregisterObject(object);
            delete object;
        }
    }
};
thread_local ForeignThread t_foreign;

struct Registry {
    std::mutex mutex;  // protects objects
    std::unordered_map<void*, ObjectKind> objects;
};

Registry& TheRegistry()
{
    static Registry* registry = new Registry;  // outlives static destructors
    return *registry;
}

void InitializeHeader(ThreadRecord* object)
{
    object->Header.Type = ThreadObject;
    object->Header.Absolute = 0;
    object->Header.Size = sizeof(KTHREAD) / sizeof(LONG);
    object->Header.Inserted = 0;
    object->Header.SignalState = 0;
    InitializeListHead(&object->Header.WaitListHead);
    object->Priority = 8;  // the kernel's default for system threads
    // Stays pending until the routine returns or PsTerminateSystemThread stores a status.
    object->ExitStatus = STATUS_PENDING;
}

// Reached from DereferenceThread once the count is zero. The std::thread has to be joined or
// detached before the destructor runs, because destroying a joinable one terminates the process.
// It is not joinable if the thread never started.
void Destroy(ThreadRecord* object)
{
    UnregisterObject(object);
    if (object->thread.joinable()) {
        if (object->thread.get_id() == std::this_thread::get_id()) {
            object->thread.detach();  // the thread itself drops the last reference as it ends
        } else {
            object->thread.join();  // it has signalled already; only its last steps remain
        }
    }
    // The record was built with placement new in pool memory, so destruction and release are two
    // separate steps.
    object->~ThreadRecord();
    ExFreePoolWithTag(object, kThreadTag);
}

// Whatever happens in the routine, control must reach the signal and the final dereference, or
// waiters would hang and the object would leak. That is why each stage that can throw has its own
// try block.
void ThreadMain(ThreadRecord* object)
{
    t_current = object;
    // Taken before the routine runs, so that CheckCalloutReturn can compare the spin lock count
    // afterwards.
    int held = SpinLocksHeld();
    try {
        object->start(object->context);
        object->ExitStatus = STATUS_SUCCESS;
    } catch (const TerminateThread&) {
        // ExitStatus was set by PsTerminateSystemThread.
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kernel stand-in: exception left a system thread: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "kernel stand-in: exception left a system thread\n");
    }
    try {
        // Whoever waits for these locks now waits forever.
        std::string locks = platform::kernel::lockorder::HeldLocksText();
        // Comes after the text is captured and before Fail, whose handler may throw and would
        // otherwise skip it.
        platform::kernel::lockorder::ThreadEnded();
        if (!locks.empty()) {
            Fail("thread-terminated-holding-lock", "system thread routine",
                 "the thread ended holding " + locks);
        }
    } catch (...) {
    }
    try {
        CheckCalloutReturn(PASSIVE_LEVEL, held, "system thread routine");
    } catch (...) {
    }
    {
        // Changed under the dispatcher lock so that a waiter testing the state under that lock
        // cannot miss the wake-up.
        std::lock_guard lock(DispatcherLock());
        object->Header.SignalState = 1;
    }
    WaitersCv().notify_all();
    t_current = nullptr;
    // Must be the last use of the object: if the handle is closed already, this frees it.
    DereferenceThread(object);
}

void CloseThreadHandle(void* object)
{
    DereferenceThread(static_cast<ThreadRecord*>(object));
}

ThreadRecord* CurrentThreadObject()
{
    if (t_current != nullptr) return t_current;
    // Created on first request and then reused, so a thread sees the same pointer for its whole
    // life.
    if (t_foreign.object == nullptr) {
        auto* object = new ThreadRecord;
        InitializeHeader(object);
        object->permanent = true;
        RegisterObject(object, ObjectKind::Thread);
        t_foreign.object = object;
    }
    return t_foreign.object;
}

// Fail returns if the installed handler returns, so callers must still act on a false result. Null
// counts as a bad object.
bool CheckThread(PKTHREAD thread, const std::string& caller)
{
    ObjectKind kind;
    if (thread != nullptr && LookupObject(thread, &kind) && kind == ObjectKind::Thread) return true;
    Fail("bad-object", caller.c_str(), "not a thread object");
    return false;
}

}  // namespace

POBJECT_TYPE* PsThreadType = &g_threadTypePointer;

namespace platform::kernel::detail {

void RegisterObject(void* object, ObjectKind kind)
{
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    r.objects[object] = kind;
}

void UnregisterObject(void* object)
{
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    r.objects.erase(object);
}

// Leaves kind untouched when the address is unknown. The lock is released on return, so only a
// reference held by the caller keeps the object alive afterwards.
bool LookupObject(void* object, ObjectKind* kind)
{
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    auto it = r.objects.find(object);
    if (it == r.objects.end()) return false;
    *kind = it->second;
    return true;
}

LONG_PTR ReferenceThread(PKTHREAD thread)
{
    auto* object = static_cast<ThreadRecord*>(thread);
    return ++object->references;
}

LONG_PTR DereferenceThread(PKTHREAD thread)
{
    auto* object = static_cast<ThreadRecord*>(thread);
    LONG_PTR left = --object->references;
    // For a system thread the count goes from 2 to 1 when the handle closes and to 0 when the
    // thread ends, in either order, and the second drop destroys it. A permanent object starts at
    // 0, so a balanced pair takes it to 1 and back to 0 without freeing it.
    if (left == 0 && !object->permanent) Destroy(object);
    // Returns the saved count, since the object may be gone by now.
    return left;
}

}  // namespace platform::kernel::detail

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                              POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                              PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine, PVOID StartContext)
{
    LC_CHECK_DDI(PsCreateSystemThread);
    if (ThreadHandle == nullptr || StartRoutine == nullptr) return STATUS_INVALID_PARAMETER;
    void* memory;
    {
        InternalAllocation own;  // thread creation is not simulated to fail
        memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(ThreadRecord), kThreadTag);
    }
    if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    auto* object = new (memory) ThreadRecord;
    InitializeHeader(object);
    object->system = true;
    object->start = StartRoutine;
    object->context = StartContext;
    // Both references exist before the thread starts, because the routine may finish at once. The
    // handle's reference also keeps the object alive while its thread member is still being
    // assigned.
    object->references = 2;  // the handle and the running thread
    RegisterObject(object, ObjectKind::Thread);
    HANDLE handle =
        platform::handles::Create(platform::handles::Kind::Thread, object, CloseThreadHandle);
    try {
        object->thread = std::thread(ThreadMain, object);
    } catch (const std::system_error&) {
        // No thread will run to drop its reference, so only the handle's is left. ZwClose then
        // takes the count from 1 to 0 through CloseThreadHandle, which destroys the object.
        object->references = 1;
        ZwClose(handle);  // drops the last reference
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (ClientId != nullptr) {
        ClientId->UniqueProcess = reinterpret_cast<HANDLE>(4);  // the system process
        ClientId->UniqueThread = handle;
    }
    *ThreadHandle = handle;
    return STATUS_SUCCESS;
}

// Does not return on a system thread: the exception unwinds the routine's frames up to ThreadMain.
// A catch-all in between that does not rethrow would keep the thread running.
NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus)
{
    LC_CHECK_DDI(PsTerminateSystemThread);
    if (t_current == nullptr || !t_current->system) {
        Fail("terminate-not-system-thread", LC_CALLER("PsTerminateSystemThread").c_str(),
             "called on a thread that PsCreateSystemThread did not create");
        return STATUS_INVALID_PARAMETER;
    }
    t_current->ExitStatus = ExitStatus;
    throw TerminateThread{};
}

PKTHREAD KeGetCurrentThread()
{
    LC_CHECK_DDI(KeGetCurrentThread);
    return CurrentThreadObject();
}

PETHREAD PsGetCurrentThread()
{
    LC_CHECK_DDI(PsGetCurrentThread);
    return CurrentThreadObject();
}

KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority)
{
    LC_CHECK_DDI(KeSetPriorityThread);
    if (!CheckThread(Thread, LC_CALLER("KeSetPriorityThread"))) return 0;
    // Rejects LOW_PRIORITY itself as well; a refused call leaves the priority as it was and
    // returns it.
    if (Priority < LOW_PRIORITY + 1 || Priority > HIGH_PRIORITY) {
        Fail("bad-priority", LC_CALLER("KeSetPriorityThread").c_str(),
             "priority " + std::to_string(Priority) + " is outside 1..31");
        return Thread->Priority;
    }
    std::lock_guard lock(DispatcherLock());
    KPRIORITY previous = Thread->Priority;
    Thread->Priority = Priority;
    return previous;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD Thread)
{
    LC_CHECK_DDI(KeQueryPriorityThread);
    if (!CheckThread(Thread, LC_CALLER("KeQueryPriorityThread"))) return 0;
    std::lock_guard lock(DispatcherLock());
    return Thread->Priority;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
                                   POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                                   PVOID* Object, POBJECT_HANDLE_INFORMATION HandleInformation)
{
    LC_CHECK_DDI(ObReferenceObjectByHandle);
    using platform::handles::Kind;
    if (Object == nullptr) return STATUS_INVALID_PARAMETER;
    *Object = nullptr;
    void* found = platform::handles::Lookup(Handle, Kind::Thread);
    if (found == nullptr) {
        // Tries the other kinds only to tell a valid handle of the wrong type from one that is not
        // open at all.
        for (Kind other : {Kind::Key, Kind::File, Kind::Other}) {
            if (platform::handles::Lookup(Handle, other) != nullptr)
                return STATUS_OBJECT_TYPE_MISMATCH;
        }
        return STATUS_INVALID_HANDLE;
    }
    if (ObjectType != nullptr && ObjectType != *PsThreadType) return STATUS_OBJECT_TYPE_MISMATCH;
    // Taken after the checks, so a failed call leaves no reference behind. On success the caller
    // owns it and gives it back with ObDereferenceObject.
    ReferenceThread(static_cast<ThreadRecord*>(found));
    if (HandleInformation != nullptr) {
        HandleInformation->HandleAttributes = 0;
        HandleInformation->GrantedAccess = DesiredAccess;
    }
    *Object = found;
    return STATUS_SUCCESS;
}

LONG_PTR ObReferenceObject(PVOID Object)
{
    LC_CHECK_DDI(ObReferenceObject);
    ObjectKind kind;
    if (Object == nullptr || !LookupObject(Object, &kind)) {
        Fail("ob-bad-object", LC_CALLER("ObReferenceObject").c_str(),
             "not a reference-counted object (thread or device)");
        return 0;
    }
    if (kind == ObjectKind::Thread) return ReferenceThread(static_cast<PKTHREAD>(Object));
    return ReferenceDevice(static_cast<PDEVICE_OBJECT>(Object));
}

LONG_PTR ObDereferenceObject(PVOID Object)
{
    LC_CHECK_DDI(ObDereferenceObject);
    ObjectKind kind;
    if (Object == nullptr || !LookupObject(Object, &kind)) {
        Fail("ob-bad-object", LC_CALLER("ObDereferenceObject").c_str(),
             "not a reference-counted object (thread or device), or already freed");
        return 0;
    }
    if (kind == ObjectKind::Thread) {
        auto* object = static_cast<ThreadRecord*>(static_cast<PKTHREAD>(Object));
        // A registered thread object can sit at zero only if it is permanent, so this catches an
        // unmatched dereference of a foreign thread's object before the count turns negative.
        if (object->references <= 0) {
            Fail("ob-bad-object", LC_CALLER("ObDereferenceObject").c_str(),
                 "dropping a reference that was never taken");
            return 0;
        }
        return DereferenceThread(object);
    }
    return DereferenceDevice(static_cast<PDEVICE_OBJECT>(Object));
}
