# The controller's side of the qelvex_host module (library/qelvex_host.py).
# A call with `read: true` is the read that opens a host's work in a play
# (reach.yml), and is made here in one go, in the task's one worker: the
# host's variables are checked against the role's argument spec
# (meta/argument_specs.yml) and the role's own rules; the module's arguments
# are worked out from them (qelvex_read_args); and after the call, the read
# is judged into what the host's facts become (qelvex_note_read), which the
# result carries as `note`. Variables are read as values, not through a
# template each: a host whose package and bundle are current costs the play
# this one task, and the controller little more than the call. Every other
# call passes its arguments to the module as they are.

import os

import yaml
from ansible.module_utils.common.arg_spec import ArgumentSpecValidator
from ansible.plugins.action import ActionBase
from ansible.plugins.loader import filter_loader

# The options of the role's entry point main, read when Ansible first loads
# this plugin, in its main process, before it starts the task's workers:
# once per play instead of once per host.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "meta", "argument_specs.yml")) as spec_file:
    _ROLE_OPTIONS = yaml.load(spec_file, Loader=getattr(yaml, "CSafeLoader", yaml.SafeLoader))["argument_specs"]["main"]["options"]


def _role_filter(name):
    return filter_loader.get(name).j2_function


class ActionModule(ActionBase):
    TRANSFERS_FILES = False

    def _variables_fault(self, task_vars, value):
        """Why the role's variables of this host cannot be used, or "". The
        values of the role's defaults are the role's own and are not
        checked (nor worked out: some read files on the controller); every
        value given to the role is."""
        role = getattr(self._task, "_role", None)
        own = role.get_default_vars() if role is not None else {}
        given = self._templar.template({name: task_vars[name] for name in _ROLE_OPTIONS
                                        if name in task_vars and (name not in own or task_vars[name] != own[name])})
        errors = ArgumentSpecValidator(_ROLE_OPTIONS).validate(given, validate_role_argument_spec=True).error_messages
        if errors:
            return "Validation of arguments failed:\n" + "\n".join(errors)
        if not str(value("qelvex_bundle") or "").strip() or not str(value("qelvex_workdir") or "").startswith("/"):
            return ("qelvex_bundle (a nic_fw/ directory on the controller) must be set,"
                    " and qelvex_workdir must be an absolute path")
        return ""

    def run(self, tmp=None, task_vars=None):
        task_vars = task_vars or {}
        result = super().run(tmp, task_vars)
        args = dict(self._task.args)
        if not args.pop("read", False):
            result.update(self._execute_module(module_name="qelvex_host", module_args=args, task_vars=task_vars))
            return result

        def value(name):
            return self._templar.template(task_vars.get(name))
        fault = self._variables_fault(task_vars, value)
        if fault:
            result.update(failed=True, msg=fault)
            return result
        check_mode = self._play_context.check_mode
        args.update(_role_filter("qelvex_read_args")(value, check_mode))
        result.update(self._execute_module(module_name="qelvex_host", module_args=args, task_vars=task_vars))
        if not result.get("failed"):
            note = {"record": value("qelvex_host"), "step": value("qelvex_step"), "reads_only": value("qelvex_reads_only"),
                    "workdir": args["workdir"], "check_mode": check_mode,
                    "deb": os.path.basename(str(value("qelvex_deb") or "")), "deb_version": args["deb_version"],
                    "discovers": value("qelvex_play_discovers"), "updates": value("qelvex_play_updates")}
            result["note"] = _role_filter("qelvex_note_read")(result, note)
            result["leaves"] = result["note"].pop("leaves")
        return result
