#pragma once

// The ODBC date and time structures of <sqltypes.h>, declared by their tags so that the value
// types can take and return them without every user of a date pulling in the ODBC headers.
// Code that fills or reads the structures includes <sqltypes.h> itself; the typedefs below
// name the same types, which C++ allows to be declared twice.
struct tagDATE_STRUCT;
struct tagTIME_STRUCT;
struct tagTIMESTAMP_STRUCT;

typedef struct tagDATE_STRUCT DATE_STRUCT;
typedef struct tagTIME_STRUCT TIME_STRUCT;
typedef struct tagTIMESTAMP_STRUCT TIMESTAMP_STRUCT;
