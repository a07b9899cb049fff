// The Add_strategy_Trevalle extension module: its start-up, its table of
// functions, and the module body that installs the strategy's option into
// the host's page at import.
#include <Python.h>

#include "frame/constants.hpp"
#include "frame/entry.hpp"
#include "frame/module_frame.hpp"
#include "installer/functions.hpp"
#include "installer/os_calls.hpp"
#include "installer/page_install.hpp"

namespace installer {

using frame::Constant;
using frame::Ref;

frame::Slots<Builtin> g_builtins;

namespace {

FRAME_ROWS_NAMES(kBuiltinNames, INSTALLER_BUILTINS);
FRAME_ROWS_METHODS(g_functions, INSTALLER_FUNCTIONS);
frame::Slots<Function> g_function_objects;

// The strategy's entry in the host's strategy list, and `code1`: that entry
// on a line of its own with the list's indentation of 44 spaces.
#define STRATEGY_NAME "Trevalle"
#define STRATEGY_OPTION "<option value=\"" STRATEGY_NAME "\">" STRATEGY_NAME "</option>"
#define OPTION_INDENT "                                            "
static_assert(sizeof OPTION_INDENT - 1 == 44);
const char kCode1[] = "\n" OPTION_INDENT STRATEGY_OPTION "\n";

const Constant kSys{"sys"};
const Constant kAbspath{"abspath"};
const Constant kDirname{"dirname"};
const Constant kJoin{"join"};
const Constant kFile{"__file__"};
const Constant kMeipass{"_MEIPASS"};
const Constant kIndexHtml{"index.html"};
const Constant kScriptsJs{"scripts.js"};
// The value of the strategy's option, by which the page's list is checked.
const Constant kStrategyName{STRATEGY_NAME};
// The entry goes below Velmora's; the trailing space is part of the anchor.
const Constant kVelmoraAnchor{"<option value=\"Velmora\">Velmora</option> "};

// New reference: the host's base folder, the frozen bundle's folder when
// `sys._MEIPASS` exists, else the folder of this module's own file.
Ref find_base_path() noexcept {
  Ref file = frame::lookup(kFile.get());
  if (!file) return FAIL_INIT(), Ref();
  PyObject* argument = file.get();
  Ref absolute = call_os_path(kAbspath, &argument, 1);
  if (!absolute) return FAIL_INIT(), Ref();
  argument = absolute.get();
  Ref own_folder = call_os_path(kDirname, &argument, 1);
  if (!own_folder) return FAIL_INIT(), Ref();
  Ref bundle = frame::lookup_attr(kSys.get(), kMeipass.get());
  if (bundle) return bundle;
  // Only a missing attribute selects the module's folder.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return FAIL_INIT(), Ref();
  PyErr_Clear();
  return own_folder;
}

// New reference: `os.path.join(base, name)`, also bound in the namespace.
Ref join_and_bind(const char* bound_as, PyObject* base, const Constant& name) noexcept {
  PyObject* const args[] = {base, name.get()};
  Ref joined = call_os_path(kJoin, args, 2);
  if (!joined) return FAIL_INIT(), Ref();
  if (frame::bind_in_namespace(bound_as, joined.get()) < 0) return FAIL_INIT(), Ref();
  return joined;
}

// The module body: imports, functions, the installer's attributes, then the
// installation of the strategy's entry into the host's page.
int body(PyObject*) noexcept {
  if (frame::import_and_bind("os", "os") < 0) return FAIL_INIT();
  if (frame::import_and_bind("sys", "sys") < 0) return FAIL_INIT();
  if (frame::bind_functions(g_functions, g_function_objects.objects) < 0) return FAIL_INIT();

  Ref code1 = Ref::steal(PyUnicode_FromString(kCode1));
  if (!code1 || frame::bind_in_namespace("code1", code1.get()) < 0) return FAIL_INIT();
  Ref base_path = find_base_path();
  if (!base_path) return -1;
  if (frame::bind_in_namespace("base_path", base_path.get()) < 0) return FAIL_INIT();
  Ref page = join_and_bind("file_path_html", base_path.get(), kIndexHtml);
  if (!page) return -1;
  Ref script = join_and_bind("file_path_js", base_path.get(), kScriptsJs);
  if (!script) return -1;

  // A page that already lists the strategy is left alone, so that starting
  // the host again and again does not list it again and again.
  if (install_option(page.get(), code1.get(), kVelmoraAnchor.get(), kStrategyName.get()) < 0) {
    return FAIL_INIT();
  }
  return 0;
}

const frame::ModuleSpec kSpec = {"Add_strategy_Trevalle", kBuiltinNames, g_builtins.objects, body};

}  // namespace

}  // namespace installer

PyMODINIT_FUNC PyInit_Add_strategy_Trevalle(void) {
  return frame::init(&installer::kSpec);
}
