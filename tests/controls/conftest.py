def pytest_configure(config):
    config.addinivalue_line(
        "markers", "i686: also run against the i686 build in the 32-bit stage")
