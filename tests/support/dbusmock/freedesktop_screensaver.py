'''dbusmock template: org.freedesktop.ScreenSaver's idle time

GetSessionIdleTime answers the idle time in milliseconds (as KDE's screen
locker does); parameter "idletime" sets it at start, the mock method
SetIdletime(t) on the answering object changes it. Parameter "path" chooses
the object that answers: "/org/freedesktop/ScreenSaver" (the default) or
"/ScreenSaver", the older path that KDE also serves.
'''

import dbus

from dbusmock import MOCK_IFACE, mockobject

BUS_NAME = 'org.freedesktop.ScreenSaver'
MAIN_OBJ = '/org/freedesktop/ScreenSaver'
MAIN_IFACE = 'org.freedesktop.ScreenSaver'
SYSTEM_BUS = False


def load(mock, parameters):
    path = parameters.get('path', MAIN_OBJ)
    methods = [('GetSessionIdleTime', '', 'u', 'ret = self.idletime')]
    if path == MAIN_OBJ:
        target = mock
        mock.AddMethods(MAIN_IFACE, methods)
    else:
        mock.AddObject(path, MAIN_IFACE, {}, methods)
        target = mockobject.objects[path]
    target.idletime = dbus.UInt32(parameters.get('idletime', 0))


@dbus.service.method(MOCK_IFACE, in_signature='t', out_signature='')
def SetIdletime(self, ms):
    self.idletime = dbus.UInt32(ms)
