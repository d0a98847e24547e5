/* Ways to create Python objects through the 3.10 stable ABI, timed in isolation.
 *
 * The value builder spends most of an Imu decode creating array.array objects;
 * this module times the candidate ways of doing it (and two dict-building
 * ways) with no walker around them, so that the choice rests on a measurement.
 *
 *   cc -O2 -shared -fPIC -I"$(python3 -c 'import sysconfig; print(sysconfig.get_paths()["include"])')" \
 *      bench/experiments/object_creation.c -o /tmp/arrx.abi3.so
 *   PYTHONPATH=/tmp python3 bench/experiments/object_creation.py
 *   # instruction counts, free of machine noise:
 *   PYTHONPATH=/tmp valgrind --tool=callgrind --callgrind-out-file=/dev/null --toggle-collect=bench \
 *      python3 -c "import arrx; arrx.bench(0, bytes(4096), 72, 10000)"
 *
 * bench(which, buffer, size, loops) creates and drops `loops` objects with maker `which`:
 * 0 array(tc) + memoryview + frombytes, 1 array(tc, bytes), 2 empty*1 + frombytes(bytes),
 * 3 empty*1 + frombytes(memoryview), 4 dict of 7 keys, 5 float, 6 dict of 7 keys copied
 * from a template, 7 dict of 3 keys, 8 dict of 3 keys copied from a template.
 */
#define PY_SSIZE_T_CLEAN
#define Py_LIMITED_API 0x030A0000
#include <Python.h>
#ifndef PyBUF_READ
#define PyBUF_READ 0x100
#endif
static PyObject *array_type, *frombytes, *tc_d, *empty_d;

static PyObject* make_current(const char* p, Py_ssize_t n) {
  PyObject* a = PyObject_CallFunctionObjArgs(array_type, tc_d, NULL);
  PyObject* v = PyMemoryView_FromMemory((char*)p, n, PyBUF_READ);
  PyObject* r = PyObject_CallFunctionObjArgs(frombytes, a, v, NULL);
  Py_DECREF(r); Py_DECREF(v); return a;
}
static PyObject* make_ctor_bytes(const char* p, Py_ssize_t n) {
  PyObject* b = PyBytes_FromStringAndSize(p, n);
  PyObject* a = PyObject_CallFunctionObjArgs(array_type, tc_d, b, NULL);
  Py_DECREF(b); return a;
}
static PyObject* make_repeat_bytes(const char* p, Py_ssize_t n) {
  PyObject* a = PySequence_Repeat(empty_d, 1);
  PyObject* b = PyBytes_FromStringAndSize(p, n);
  PyObject* r = PyObject_CallFunctionObjArgs(frombytes, a, b, NULL);
  Py_DECREF(r); Py_DECREF(b); return a;
}
static PyObject* make_repeat_view(const char* p, Py_ssize_t n) {
  PyObject* a = PySequence_Repeat(empty_d, 1);
  PyObject* v = PyMemoryView_FromMemory((char*)p, n, PyBUF_READ);
  PyObject* r = PyObject_CallFunctionObjArgs(frombytes, a, v, NULL);
  Py_DECREF(r); Py_DECREF(v); return a;
}
static PyObject* make_dict7(const char* p, Py_ssize_t n) { (void)p; (void)n;
  static PyObject* keys[7];
  if (!keys[0]) { const char* k[7]={"header","orientation","orientation_covariance","angular_velocity","angular_velocity_covariance","linear_acceleration","linear_acceleration_covariance"};
    for (int i=0;i<7;i++){ keys[i]=PyUnicode_InternFromString(k[i]); } }
  PyObject* d = PyDict_New();
  for (int i=0;i<7;i++) { PyDict_SetItem(d, keys[i], Py_None); }
  return d;
}
static PyObject* tmpl7;
static PyObject* make_dict7_copy(const char* p, Py_ssize_t n) { (void)p; (void)n;
  static PyObject* keys[7];
  if (!keys[0]) { const char* k[7]={"header","orientation","orientation_covariance","angular_velocity","angular_velocity_covariance","linear_acceleration","linear_acceleration_covariance"};
    for (int i=0;i<7;i++){ keys[i]=PyUnicode_InternFromString(k[i]); }
    tmpl7 = PyDict_New(); for (int i=0;i<7;i++) PyDict_SetItem(tmpl7, keys[i], Py_None); }
  PyObject* d = PyDict_Copy(tmpl7);
  for (int i=0;i<7;i++) { PyDict_SetItem(d, keys[i], Py_None); }
  return d;
}
static PyObject* make_dict3(const char* p, Py_ssize_t n) { (void)p; (void)n;
  static PyObject* keys[3];
  if (!keys[0]) { const char* k[3]={"x","y","z"}; for (int i=0;i<3;i++){ keys[i]=PyUnicode_InternFromString(k[i]); } }
  PyObject* d = PyDict_New();
  for (int i=0;i<3;i++) { PyDict_SetItem(d, keys[i], Py_None); }
  return d;
}
static PyObject* tmpl3;
static PyObject* make_dict3_copy(const char* p, Py_ssize_t n) { (void)p; (void)n;
  static PyObject* keys[3];
  if (!keys[0]) { const char* k[3]={"x","y","z"}; for (int i=0;i<3;i++){ keys[i]=PyUnicode_InternFromString(k[i]); }
    tmpl3 = PyDict_New(); for (int i=0;i<3;i++) PyDict_SetItem(tmpl3, keys[i], Py_None); }
  PyObject* d = PyDict_Copy(tmpl3);
  for (int i=0;i<3;i++) { PyDict_SetItem(d, keys[i], Py_None); }
  return d;
}
static PyObject* make_float(const char* p, Py_ssize_t n) { (void)p; (void)n; return PyFloat_FromDouble(1.5); }

typedef PyObject* (*maker)(const char*, Py_ssize_t);
static maker makers[] = {make_current, make_ctor_bytes, make_repeat_bytes, make_repeat_view, make_dict7, make_float, make_dict7_copy, make_dict3, make_dict3_copy};

static PyObject* bench(PyObject* self, PyObject* args) {
  int which; Py_ssize_t n, loops; const char* buf; Py_ssize_t len;
  if (!PyArg_ParseTuple(args, "iy#nn", &which, &buf, &len, &n, &loops)) return NULL;
  if (n > len) n = len;
  for (Py_ssize_t i = 0; i < loops; i++) { PyObject* a = makers[which](buf, n); Py_DECREF(a); }
  Py_RETURN_NONE;
}
static PyMethodDef methods[] = {{"bench", bench, METH_VARARGS, NULL}, {NULL, NULL, 0, NULL}};
static struct PyModuleDef mod = {PyModuleDef_HEAD_INIT, "arrx", NULL, -1, methods};
PyMODINIT_FUNC PyInit_arrx(void) {
  PyObject* m = PyImport_ImportModule("array");
  array_type = PyObject_GetAttrString(m, "array");
  frombytes = PyObject_GetAttrString(array_type, "frombytes");
  tc_d = PyUnicode_FromString("d");
  empty_d = PyObject_CallFunctionObjArgs(array_type, tc_d, NULL);
  return PyModule_Create(&mod);
}
