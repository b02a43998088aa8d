"""The few X11 calls tests need to treat a running program as a person would: find its
top-level windows, read what the window manager would read from them (title, WM_CLASS, icon,
where they are on the screen), move one as a person dragging it would, and ask a window to close
as a window manager's close button does. Xlib through ctypes, so the tests need nothing beyond
the X library Qt itself links."""
import ctypes

_x = ctypes.cdll.LoadLibrary("libX11.so.6")
_vp, _ul = ctypes.c_void_p, ctypes.c_ulong

_x.XOpenDisplay.restype = _vp
_x.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x.XDefaultRootWindow.restype = _ul
_x.XDefaultRootWindow.argtypes = [_vp]
_x.XInternAtom.restype = _ul
_x.XInternAtom.argtypes = [_vp, ctypes.c_char_p, ctypes.c_int]
_x.XQueryTree.argtypes = [_vp, _ul, ctypes.POINTER(_ul), ctypes.POINTER(_ul),
                          ctypes.POINTER(ctypes.POINTER(_ul)), ctypes.POINTER(ctypes.c_uint)]
_x.XGetWindowProperty.argtypes = [_vp, _ul, _ul, ctypes.c_long, ctypes.c_long, ctypes.c_int, _ul,
                                  ctypes.POINTER(_ul), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(_ul),
                                  ctypes.POINTER(_ul), ctypes.POINTER(ctypes.c_void_p)]
_x.XFree.argtypes = [ctypes.c_void_p]
_x.XSendEvent.argtypes = [_vp, _ul, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
_x.XSync.argtypes = [_vp, ctypes.c_int]
_x.XCloseDisplay.argtypes = [_vp]


class _Attributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", _vp), ("root", _ul),
                ("c_class", ctypes.c_int), ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                ("backing_store", ctypes.c_int), ("backing_planes", _ul), ("backing_pixel", _ul),
                ("save_under", ctypes.c_int), ("colormap", _ul), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", _vp)]


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", _ul), ("send_event", ctypes.c_int), ("display", _vp),
                ("window", _ul), ("message_type", _ul), ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [("client", _ClientMessage), ("pad", ctypes.c_long * 24)]


_x.XGetWindowAttributes.argtypes = [_vp, _ul, ctypes.POINTER(_Attributes)]
_x.XTranslateCoordinates.argtypes = [_vp, _ul, _ul, ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_int),
                                     ctypes.POINTER(ctypes.c_int), ctypes.POINTER(_ul)]
_x.XMoveWindow.argtypes = [_vp, _ul, ctypes.c_int, ctypes.c_int]

CLIENT_MESSAGE = 33
IS_VIEWABLE = 2

# A window that goes away between listing and reading is no error for a test that watches a
# program start and end; Xlib's default handler would exit the process.
_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, _vp, _vp)(lambda display, event: 0)
_x.XSetErrorHandler(_ERROR_HANDLER)


class Display:
    def __init__(self):
        self.dpy = _x.XOpenDisplay(None)
        if not self.dpy:
            raise RuntimeError("cannot open the X display")
        self.root = _x.XDefaultRootWindow(self.dpy)

    def close(self):
        _x.XCloseDisplay(self.dpy)

    def atom(self, name):
        return _x.XInternAtom(self.dpy, name.encode(), 0)

    def _property(self, window, name, kind):
        actual, fmt, count, after = _ul(), ctypes.c_int(), _ul(), _ul()
        data = ctypes.c_void_p()
        status = _x.XGetWindowProperty(self.dpy, window, self.atom(name), 0, 1 << 24, 0, kind,
                                       ctypes.byref(actual), ctypes.byref(fmt), ctypes.byref(count),
                                       ctypes.byref(after), ctypes.byref(data))
        if status != 0 or not data.value:
            return None, 0
        try:
            if fmt.value == 8:
                return ctypes.string_at(data.value, count.value), 8
            if fmt.value == 32:  # Xlib hands format-32 items over as C longs
                return list((ctypes.c_long * count.value).from_address(data.value)), 32
            return None, fmt.value
        finally:
            _x.XFree(data)

    def window_tree(self, window):
        root, parent = _ul(), _ul()
        children, count = ctypes.POINTER(_ul)(), ctypes.c_uint()
        if not _x.XQueryTree(self.dpy, window, ctypes.byref(root), ctypes.byref(parent),
                             ctypes.byref(children), ctypes.byref(count)):
            return []
        ids = [children[i] for i in range(count.value)]
        if children:
            _x.XFree(children)
        return ids

    def windows(self):
        """Mapped top-level windows, each as a dict of what a window manager reads from it."""
        found = []
        # A reparenting window manager puts each program's window into a frame of its own.
        ids = []
        for top in self.window_tree(self.root):
            ids.append(top)
            ids.extend(self.window_tree(top))
        for window in ids:
            attributes = _Attributes()
            if not _x.XGetWindowAttributes(self.dpy, window, ctypes.byref(attributes)):
                continue
            if attributes.map_state != IS_VIEWABLE:
                continue
            title, _ = self._property(window, "_NET_WM_NAME", self.atom("UTF8_STRING"))
            wm_class, _ = self._property(window, "WM_CLASS", self.atom("STRING"))
            icon, _ = self._property(window, "_NET_WM_ICON", self.atom("CARDINAL"))
            sizes = []
            while icon and len(icon) >= 2:
                width, height = icon[0], icon[1]
                sizes.append((width, height))
                icon = icon[2 + width * height:]
            if not title and not wm_class:
                continue  # a frame or another window of the window manager's
            x, y = self.position(window)
            found.append({
                "id": window,
                "x": x,
                "y": y,
                "title": title.decode() if title else "",
                "wm_class": [part.decode() for part in wm_class.split(b"\0") if part] if wm_class else [],
                "icon_sizes": sizes,
                "width": attributes.width,
                "height": attributes.height,
            })
        return found

    def window_manager_ready(self):
        """Whether a window manager has marked the root window as EWMH asks it to."""
        check, _ = self._property(self.root, "_NET_SUPPORTING_WM_CHECK", self.atom("WINDOW"))
        return bool(check)

    def position(self, window):
        """Where the window's top-left corner is on the screen."""
        x, y, child = ctypes.c_int(), ctypes.c_int(), _ul()
        _x.XTranslateCoordinates(self.dpy, window, self.root, 0, 0, ctypes.byref(x), ctypes.byref(y),
                                 ctypes.byref(child))
        return x.value, y.value

    def move_window(self, window, x, y):
        """Asks for the window at x, y, as a program or the user dragging it would."""
        _x.XMoveWindow(self.dpy, window, x, y)
        _x.XSync(self.dpy, 0)

    def close_window(self, window):
        """What a window manager's close button sends: WM_DELETE_WINDOW through WM_PROTOCOLS."""
        event = _Event()
        event.client.type = CLIENT_MESSAGE
        event.client.window = window
        event.client.message_type = self.atom("WM_PROTOCOLS")
        event.client.format = 32
        event.client.data[0] = self.atom("WM_DELETE_WINDOW")
        event.client.data[1] = 0  # CurrentTime
        _x.XSendEvent(self.dpy, window, 0, 0, ctypes.byref(event))
        _x.XSync(self.dpy, 0)
