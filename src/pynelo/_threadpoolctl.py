"""Lets threadpoolctl see and limit pynelo's threads.

threadpoolctl finds loaded shared libraries by file name; this controller
matches the extension module and calls the two C functions it exports. The
limit applies to objects without an explicit set_threads(n).
"""
import ctypes


def register():
    """Registers the controller with threadpoolctl when it is installed (3.5 or newer)."""
    try:
        import threadpoolctl
    except ImportError:
        return False
    base = getattr(threadpoolctl, "LibController", None)
    if base is None or not hasattr(threadpoolctl, "register"):
        return False

    class PyneloController(base):
        user_api = "pynelo"
        internal_api = "pynelo"
        filename_prefixes = ("_pynelo", "pynelo")
        check_symbols = ("pynelo_get_num_threads", "pynelo_set_num_threads")

        def get_num_threads(self):
            return self.dynlib.pynelo_get_num_threads()

        def set_num_threads(self, num_threads):
            self.dynlib.pynelo_set_num_threads(ctypes.c_int(int(num_threads)))

        def get_version(self):
            return None

        def set_additional_attributes(self):
            pass

    threadpoolctl.register(PyneloController)
    return True
