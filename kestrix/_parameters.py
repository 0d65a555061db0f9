"""``coefs_`` and ``intercepts_``: lists of views of the engine's weights, whose edits always
reach the network (in place, by item, or by assigning a whole new list)."""

import numpy as np


def check_layer_arrays(name, arrays, shapes):
    """Refuses a new coefs_/intercepts_ list whose length or shapes differ from the network's."""
    arrays = list(arrays)
    if len(arrays) != len(shapes):
        raise ValueError(
            f"{name} must hold one array per layer: the network has {len(shapes)} layers, got "
            f"{len(arrays)} arrays. To change the network's shape, set hidden_layer_sizes and fit."
        )
    for index, (array, shape) in enumerate(zip(arrays, shapes)):
        got = np.shape(array)
        if got != shape:
            raise ValueError(
                f"{name}[{index}] must have shape {shape}, got {got}. To change the network's "
                "shape, set hidden_layer_sizes and fit."
            )


class LayerList(list):
    """The network's weights (or biases) as float32 views, one per layer.

    ``lst[i][...] = values`` edits the engine's weights in place; ``lst[i] = array`` copies
    an array of the same shape into them. Changing the list's length is refused: the
    network's shape comes from hidden_layer_sizes.
    """

    def __init__(self, network, kind):
        super().__init__(getattr(network, kind))
        self._network = network
        self._kind = kind

    def __setitem__(self, index, value):
        if isinstance(index, slice):
            raise TypeError(f"{self._kind}_[{index}] = ...: assign one layer at a time, or the whole list")
        target = list.__getitem__(self, index)
        value = np.asarray(value)
        name = f"{self._kind}_[{index}]"
        if value.shape != target.shape:
            raise ValueError(f"{name} must have shape {target.shape}, got {value.shape}")
        coefs, intercepts = self._network.coefs, self._network.intercepts
        (coefs if self._kind == "coefs" else intercepts)[index] = value
        self._network.set_parameters(coefs, intercepts)

    def _refuse(self, *args, **kwargs):
        raise TypeError(
            f"{self._kind}_ has one array per layer and its length cannot change; set "
            "hidden_layer_sizes and fit to train another network, or edit the arrays in place "
            f"({self._kind}_[i][...] = values)"
        )

    append = extend = insert = pop = remove = clear = __delitem__ = __iadd__ = __imul__ = _refuse
    sort = reverse = _refuse

    def __reduce__(self):
        # A pickled or copied list is a plain list of copies, detached from the network.
        return (list, ([np.array(a) for a in self],))
