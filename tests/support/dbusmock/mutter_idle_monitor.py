'''dbusmock template: GNOME's idle monitor (org.gnome.Mutter.IdleMonitor)

GetIdletime on /org/gnome/Mutter/IdleMonitor/Core answers the idle time in
milliseconds; parameter "idletime" sets it at start, the mock method
SetIdletime(t) changes it.
'''

import dbus

from dbusmock import MOCK_IFACE

BUS_NAME = 'org.gnome.Mutter.IdleMonitor'
MAIN_OBJ = '/org/gnome/Mutter/IdleMonitor/Core'
MAIN_IFACE = 'org.gnome.Mutter.IdleMonitor'
SYSTEM_BUS = False


def load(mock, parameters):
    mock.idletime = dbus.UInt64(parameters.get('idletime', 0))
    mock.AddMethods(MAIN_IFACE, [
        ('GetIdletime', '', 't', 'ret = self.idletime'),
    ])


@dbus.service.method(MOCK_IFACE, in_signature='t', out_signature='')
def SetIdletime(self, ms):
    self.idletime = dbus.UInt64(ms)
