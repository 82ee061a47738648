/* The contract between the test bench and a corvex simulator library.
 *
 * The bench loads the library at run time, binds the eleven entry points below by their export
 * names and hands it nine callbacks. Every function on either side is a plain C function with the
 * platform's standard calling convention. Strings are NUL-terminated 8-bit texts in the system's
 * narrow encoding; neither side converts them. A string list is an array of string pointers that
 * ends with a null pointer and carries no count.
 *
 * Ownership across the boundary:
 *  - what the bench passes (strings, line arrays, the int of Corvex_Init_Sync) is valid only until
 *    the entry point returns: a library copies whatever it keeps;
 *  - what the library returns or hands to a callback (strings, string lists, records) stays the
 *    library's: the bench reads it at once and never writes or frees it. A string, string list or
 *    record returned by an entry point stays valid until the next call of the same entry point.
 *
 * A result of exactly 1 from Corvex_Init, Corvex_Init_Sync, Corvex_Command or Corvex_Circ means
 * failure; no other value is looked at.
 */
#ifndef CORVEX_INTERFACE_H
#define CORVEX_INTERFACE_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Records (library-owned, read at the offsets asserted below) ---------------------------- */

/* One vector of a plot description. */
typedef struct VectorDescription {
  void* reserved; /* not read by the bench */
  char* name;
} VectorDescription;

/* Handed to InitDataCallback when a new plot is set up, before its first point. */
typedef struct PlotDescription {
  char* text1;     /* not used by the bench */
  char* text2;     /* not used by the bench */
  char* text3;     /* not used by the bench */
  char* plotLabel; /* the plot's designation; may be null */
  int vectorCount;
  VectorDescription** vectors; /* vectorCount entries */
} PlotDescription;

/* One vector's value at an accepted point. */
typedef struct VectorValue {
  char* name;
  double value;
  double secondValue; /* not used by the bench */
  bool isScale;       /* true for the plot's scale vector */
  bool secondFlag;    /* not used by the bench */
} VectorValue;

/* Handed to DataCallback for each accepted point; values are in the order of the plot's
 * vectors. */
typedef struct StepValues {
  int leadingInt; /* not used by the bench */
  int pointIndex; /* counts from 0 within a plot */
  VectorValue** values;
} StepValues;

/* Returned by cxGet_Vec_Info. Only length is read by the bench. */
typedef struct VectorData {
  char* name;
  int type;
  short flags;
  double* realData;
  void* complexData;
  int length; /* number of values stored so far */
} VectorData;

/* ---- Callbacks (the bench's handlers; shapes fixed here) -----------------------------------
 *
 * The threads that may call each are named with it. "Any thread" means the thread that is inside
 * one of the library's entry points (the bench's window thread or a loader worker) or the
 * library's own background thread. None of the bench's handlers waits for the window's thread:
 * each may run while the window's thread is itself inside the library. */

/* Any thread. line: stream name, one blank, the text ("stdout ..." or "stderr ..."). */
typedef int (*PrintCallback)(char* line, int id, void* userData);
/* Any thread. */
typedef int (*StatusCallback)(char* status, int id, void* userData);
/* Any thread. The library asks to be unloaded: at once when unloadNow, else at its next result
 * of 1. With unloadNow the library must not run any code of its own after the callback returns
 * but its way out of the call. */
typedef int (*ExitCallback)(int exitStatus, bool unloadNow, bool asNote, int id);
/* The thread that runs the simulation, once per accepted point. */
typedef int (*DataCallback)(StepValues* step, int valueCount, int id, void* userData);
/* The thread that runs the simulation, when a plot is set up. */
typedef int (*InitDataCallback)(PlotDescription* plot, int id, void* userData);
/* The background thread, as it starts and ends. notRunning: true when it is not running. */
typedef int (*BackgroundStateCallback)(bool notRunning, int id, void* userData);
/* The thread that runs the simulation. Write the externally driven source's value at time into
 * *value; source names the source. */
typedef int (*VoltageSourceCallback)(double* value, double time, char* source, int id);
typedef int (*CurrentSourceCallback)(double* value, double time, char* source, int id);
/* The thread that runs the simulation. *step is the proposed next time step; the host may
 * shorten it. */
typedef int (*SyncCallback)(double time, double* step, double reserved, int id);

/* ---- Entry points (types, in binding order; the list below names them once) ----------------- */

typedef int (*Corvex_Init_t)(PrintCallback, StatusCallback, ExitCallback, DataCallback,
                             InitDataCallback, BackgroundStateCallback, void* userData);
typedef int (*Corvex_Command_t)(char* command);
typedef VectorData* (*cxGet_Vec_Info_t)(char* qualifiedVectorName);
typedef int (*Corvex_Circ_t)(char** lines);
typedef char* (*Corvex_CurPlot_t)(void);
typedef char** (*Corvex_AllPlots_t)(void);
typedef char** (*Corvex_AllVecs_t)(char* plotName);
typedef bool (*Corvex_running_t)(void);
typedef int (*Corvex_Init_Sync_t)(VoltageSourceCallback, CurrentSourceCallback, SyncCallback,
                                  int* ident, void* userData);
typedef int (*Corvex_SetBkpt_t)(double time);
typedef int (*cxCM_Input_Path_t)(char* directory);

/* What the bench does when a library lacks an export. */
enum CorvexExportNeed {
  CORVEX_NEEDED_TO_ATTACH, /* without it nothing is attached and the library is released */
  CORVEX_REPORTED_MISSING, /* the attach goes on and its warning names the export */
  CORVEX_CHECKED_BY_BUTTON /* the button that calls it checks for it and says so itself */
};

/* The eleven entry points, in binding order: X(export name, type, need). Everything that names
 * them all (the bench's table and binding loop, the simulator's export checks, the test doubles)
 * is built from this list.
 *
 * The comment on each line names the bench's threads that call it. A loader worker makes exactly
 * one call and may be inside the library while the window's thread or the library's own
 * background thread is too; the bench takes no lock around any call. */
#define CORVEX_ENTRY_POINTS(X)                                                                 \
  X(Corvex_Init, Corvex_Init_t, CORVEX_NEEDED_TO_ATTACH)           /* window */                \
  X(Corvex_Command, Corvex_Command_t, CORVEX_REPORTED_MISSING)     /* window, loader worker */ \
  X(cxGet_Vec_Info, cxGet_Vec_Info_t, CORVEX_REPORTED_MISSING)     /* window */                \
  X(Corvex_Circ, Corvex_Circ_t, CORVEX_REPORTED_MISSING)           /* window, loader worker */ \
  X(Corvex_CurPlot, Corvex_CurPlot_t, CORVEX_CHECKED_BY_BUTTON)    /* window */                \
  X(Corvex_AllPlots, Corvex_AllPlots_t, CORVEX_REPORTED_MISSING)   /* window */                \
  X(Corvex_AllVecs, Corvex_AllVecs_t, CORVEX_REPORTED_MISSING)     /* window */                \
  X(Corvex_running, Corvex_running_t, CORVEX_REPORTED_MISSING)     /* window */                \
  X(Corvex_Init_Sync, Corvex_Init_Sync_t, CORVEX_NEEDED_TO_ATTACH) /* window */                \
  X(Corvex_SetBkpt, Corvex_SetBkpt_t, CORVEX_REPORTED_MISSING)     /* window */                \
  X(cxCM_Input_Path, cxCM_Input_Path_t, CORVEX_CHECKED_BY_BUTTON)  /* window */

#ifdef __cplusplus
} /* extern "C" */

#include <cstddef>
#include <type_traits>

/* A library that defines the exports declares them with this first: a definition whose shape
 * differs from the declared type then fails to compile.
 *   CORVEX_ENTRY_POINTS(CORVEX_DECLARE_EXPORT) */
#if defined(_WIN32)
/* A DLL that marks any export exports only those it marks. */
#define CORVEX_DECLARE_EXPORT(name, type, need) \
  extern "C" __declspec(dllexport) std::remove_pointer_t<type> name;
#else
#define CORVEX_DECLARE_EXPORT(name, type, need) \
  extern "C" __attribute__((visibility("default"))) std::remove_pointer_t<type> name;
#endif

/* Whether a value is marked as the scale: any byte but zero is true, read as a byte, since a
 * library may store any non-zero value there. */
inline bool MarkedAsScale(const VectorValue& value) {
  return *reinterpret_cast<const unsigned char*>(&value.isScale) != 0;
}

/* The eleven entry points as one table of typed pointers, for a test host that binds them
 * itself: table.Corvex_Command(...). */
struct CorvexEntryTable {
#define CORVEX_TABLE_MEMBER(name, type, need) type name = nullptr;
  CORVEX_ENTRY_POINTS(CORVEX_TABLE_MEMBER)
#undef CORVEX_TABLE_MEMBER

  /* Binds each by its export name through lookup(name), which gives its address or null. True
   * when every one was found. */
  template <typename Lookup>
  bool BindAll(Lookup&& lookup) {
    bool all = true;
#define CORVEX_TABLE_BIND(entryName, type, need)          \
  entryName = reinterpret_cast<type>(lookup(#entryName)); \
  all = all && entryName != nullptr;
    CORVEX_ENTRY_POINTS(CORVEX_TABLE_BIND)
#undef CORVEX_TABLE_BIND
    return all;
  }
};

static_assert(sizeof(void*) == 8 && sizeof(int) == 4 && sizeof(bool) == 1 && sizeof(double) == 8,
              "the boundary is defined for 64-bit code");
static_assert(offsetof(PlotDescription, text1) == 0);
static_assert(offsetof(PlotDescription, text2) == 8);
static_assert(offsetof(PlotDescription, text3) == 16);
static_assert(offsetof(PlotDescription, plotLabel) == 24);
static_assert(offsetof(PlotDescription, vectorCount) == 32);
static_assert(offsetof(PlotDescription, vectors) == 40);
static_assert(offsetof(VectorDescription, name) == 8);
static_assert(offsetof(StepValues, leadingInt) == 0);
static_assert(offsetof(StepValues, pointIndex) == 4);
static_assert(offsetof(StepValues, values) == 8);
static_assert(offsetof(VectorValue, name) == 0);
static_assert(offsetof(VectorValue, value) == 8);
static_assert(offsetof(VectorValue, secondValue) == 16);
static_assert(offsetof(VectorValue, isScale) == 24);
static_assert(offsetof(VectorValue, secondFlag) == 25);
static_assert(offsetof(VectorData, length) == 32);
static_assert(sizeof(((PlotDescription*)0)->vectorCount) == 4);
static_assert(sizeof(((StepValues*)0)->pointIndex) == 4);
static_assert(sizeof(((VectorValue*)0)->isScale) == 1);
static_assert(sizeof(((VectorData*)0)->length) == 4);
#endif

#endif /* CORVEX_INTERFACE_H */
