"""Stand-in for the host's table-automation module, so that Trevalle can be
imported outside the host. Tests replace it in the module namespace with a
scripted fake (see fake_host.py)."""
