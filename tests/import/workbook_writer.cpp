// The workbook writer of the xlsx reader's tests, built into this test program too.
#include "xlsx/zip_writer.cpp"
