"""A scriptable stand-in for the VPN gateway, for end-to-end tests of the client."""
