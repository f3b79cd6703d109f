"""What every pytest folder below tests/ shares: the `i686` mark (tests so marked also run
against the shipped 32-bit build in the i686 stage of tools/test.sh)."""


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "i686: also run against the i686 build in the 32-bit stage")
