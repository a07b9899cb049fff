/* The least any estimate can cost per spin: call the wheel and read its
 * result as a C long, n times, in a C loop. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

/* spin(wheel, n): calls wheel() n times; returns the sum of the results. */
static PyObject* spin(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  (void)self;
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "spin(wheel, n)");
    return NULL;
  }
  PyObject* wheel = args[0];
  const Py_ssize_t n = PyLong_AsSsize_t(args[1]);
  if (n == -1 && PyErr_Occurred()) return NULL;
  long long sum = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* result = PyObject_CallNoArgs(wheel);
    if (result == NULL) return NULL;
    const long value = PyLong_AsLong(result);
    Py_DECREF(result);
    if (value == -1 && PyErr_Occurred()) return NULL;
    sum += value;
  }
  return PyLong_FromLongLong(sum);
}

static PyMethodDef functions[] = {
    {"spin", (PyCFunction)(void (*)(void))spin, METH_FASTCALL, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "trevalle_c_floor", NULL, 0, functions};

PyMODINIT_FUNC PyInit_trevalle_c_floor(void) {
  return PyModule_Create(&module);
}
