// Selection of the k-th smallest of a few values in place, on the host or in
// a kernel (a thread's own small array): the median of a cell or a window
// without sorting it.
#pragma once

#include "cuda_general.h"

// The k-th smallest of v[0..n-1] (v reordered), by Hoare's selection.
__host__ __device__ inline float select_kth(float* v, int n, int k) {
    int lo = 0, hi = n - 1;
    while (lo < hi) {
        const float pivot = v[(lo + hi) / 2];
        int a = lo, b = hi;
        while (a <= b) {
            while (v[a] < pivot) ++a;
            while (v[b] > pivot) --b;
            if (a <= b) {
                const float t = v[a];
                v[a++] = v[b];
                v[b--] = t;
            }
        }
        if (k <= b)
            hi = b;
        else if (k >= a)
            lo = a;
        else
            break;
    }
    return v[k];
}
