"""Connection to a simulated host of deploy/ansible/test.sh (test use only).

It runs commands on the controller, as the local connection does, under
another name: ansible.builtin.reboot refuses the local connection, which
would reboot the controller. A simulated host's reboot is a script of the
test, given as the role's qelvex_reboot_command; any command that would
stop or reboot the real machine is refused here.
"""

import re

from ansible.errors import AnsibleConnectionFailure
from ansible.plugins.connection.local import Connection as LocalConnection

DOCUMENTATION = """
    name: qelvex_simhost
    short_description: run tasks on the controller for a simulated host
    description:
      - The local connection under another name, for the simulated hosts of
        the qelvex role's test; refuses to run the machine's own shutdown.
    author: qelvex developers
    options: {}
"""

# A program that stops the machine, named as a word of the command line (the
# reboot action wraps its command in /bin/sh -c '...').
REFUSED = re.compile(r"(^|[\s;&|'\"(/])(shutdown|reboot|halt|poweroff|systemctl|telinit|kexec)(\s|$|['\";&|)])")


class Connection(LocalConnection):
    transport = "qelvex_simhost"

    def exec_command(self, cmd, in_data=None, sudoable=True):
        if REFUSED.search(cmd if isinstance(cmd, str) else " ".join(cmd)):
            raise AnsibleConnectionFailure("qelvex_simhost: refused to run %r on the real machine" % (cmd,))
        return super().exec_command(cmd, in_data=in_data, sudoable=sudoable)
