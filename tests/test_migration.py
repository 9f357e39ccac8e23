"""Keys and ciphertexts made by the `rsa` package and PyCryptodome before a program switched its
import stay readable afterwards; nothing new is ever encrypted to a classic key."""

import re
from pathlib import Path

import pytest
import rsa as old_rsa
from Crypto.Cipher import PKCS1_OAEP as OldOAEP
from Crypto.Cipher import PKCS1_v1_5 as OldV15
from Crypto.Hash import SHA256
from Crypto.Signature import pkcs1_15
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa

import halcyra_pqc as hp
import halcyra_pqc.ferrovan as ferrovan
from halcyra_pqc._errors import AUTHENTICATION_FAILED, NO_POST_QUANTUM_HALF
from halcyra_pqc.mirelock import PKCS1_OAEP, RSA
from conftest import PACKAGE_DIR, run_python

README = Path(__file__).resolve().parents[1] / "README.md"  # wherever the package under test lives


# Each old library's ways of saving a private key: (maker, key -> bytes, read back as text?).
PRIVATE_FORMS = {
    "rsa-pkcs1-pem": ("rsa", lambda k: k.save_pkcs1(), False),
    "rsa-pkcs1-pem-text": ("rsa", lambda k: k.save_pkcs1(), True),
    "rsa-pkcs1-der": ("rsa", lambda k: k.save_pkcs1("DER"), False),
    "cryptodome-pkcs1-pem": ("cryptodome", lambda k: k.export_key(), False),
    "cryptodome-pkcs1-pem-text": ("cryptodome", lambda k: k.export_key(), True),
    "cryptodome-pkcs8-pem": ("cryptodome", lambda k: k.export_key(pkcs=8), False),
    "cryptodome-pkcs1-der": ("cryptodome", lambda k: k.export_key(format="DER"), False),
    "cryptodome-pkcs8-der": ("cryptodome", lambda k: k.export_key(format="DER", pkcs=8), False),
}


def old_ciphertexts(maker, rsa_pkg_keys, cryptodome_key):
    """Ciphertexts from the maker's own encryption: (message, ciphertext) pairs, lengths from
    empty to the largest each scheme takes."""
    if maker == "rsa":
        public = rsa_pkg_keys[0]
        messages = [b"", b"kept from before", bytes(range(256))[: 128 - 11]]
        return [(m, old_rsa.encrypt(m, public)) for m in messages]
    cipher = OldOAEP.new(cryptodome_key.publickey())
    messages = [b"", b"kept from before", bytes(range(256))[: 256 - 42]]
    return [(m, cipher.encrypt(m)) for m in messages]


def saved(tmp_path, form, rsa_pkg_keys, cryptodome_key):
    """The private key written by its library and read back as a program would."""
    maker, export, text = PRIVATE_FORMS[form]
    path = tmp_path / "key"
    path.write_bytes(export(rsa_pkg_keys[1] if maker == "rsa" else cryptodome_key))
    return maker, (path.read_text() if text else path.read_bytes())


def ferrovan_decrypt(ciphertext, key_data):
    return ferrovan.decrypt(ciphertext, ferrovan.PrivateKey.load_pkcs1(key_data))


def mirelock_decrypt(ciphertext, key_data):
    return PKCS1_OAEP.new(RSA.import_key(key_data)).decrypt(ciphertext)


READERS = {"ferrovan": ferrovan_decrypt, "mirelock": mirelock_decrypt}


# --- old data read after the switch -------------------------------------------------------


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("form", PRIVATE_FORMS)
def test_old_keys_and_ciphertexts_are_read_through_both_modules(
    tmp_path, form, reader, rsa_pkg_keys, cryptodome_key
):
    # The core cannot tell which module calls it, so either reads either library's data.
    maker, key_data = saved(tmp_path, form, rsa_pkg_keys, cryptodome_key)
    for message, ciphertext in old_ciphertexts(maker, rsa_pkg_keys, cryptodome_key):
        stored = tmp_path / "secret.bin"
        stored.write_bytes(ciphertext)
        assert READERS[reader](stored.read_bytes(), key_data) == message


def test_one_key_reads_every_scheme_the_old_libraries_used(cryptodome_key):
    # OAEP first, then PKCS#1 v1.5: both kinds of ciphertext made for one key are read.
    public = cryptodome_key.publickey()
    as_rsa_pkg = old_rsa.PublicKey(public.n, public.e)
    key_data = cryptodome_key.export_key()
    for size in (0, 1, 100, 256 - 42):
        message = bytes(range(size))
        assert hp.pqc_decrypt_payload(OldOAEP.new(public).encrypt(message), key_data) == message
    for size in (0, 1, 100, 256 - 42, 256 - 11):
        message = bytes(reversed(range(size)))
        assert hp.pqc_decrypt_payload(old_rsa.encrypt(message, as_rsa_pkg), key_data) == message
        assert hp.pqc_decrypt_payload(OldV15.new(public).encrypt(message), key_data) == message


def test_smallest_classic_key_is_read():
    # 512 bits is the `rsa` package's own documented example; data made with it is still data.
    public, private = old_rsa.newkeys(512)
    ciphertext = old_rsa.encrypt(b"tiny", public)
    assert ferrovan_decrypt(ciphertext, private.save_pkcs1()) == b"tiny"


def test_the_switch_in_separate_programs(tmp_path):
    """The README's migration section, run as the two programs it shows."""
    section = README.read_text().split("## Migration", 1)[1].split("\n## ", 1)[0]
    before, after = re.findall(r"```python\n(.*?)```", section, re.S)
    assert "import rsa\n" in before and "import halcyra_pqc.ferrovan as rsa" in after
    for program in (before, after):
        result = run_python(program, cwd=tmp_path)
        assert result.returncode == 0, result.stderr
    assert (tmp_path / "secret.bin").read_bytes()[:4] == b"HPQC", "the stored item was converted"


# --- damaged and mismatched old ciphertexts ------------------------------------------------


def outcome(decrypt, ciphertext, key_data):
    try:
        return decrypt(ciphertext, key_data)
    except (ValueError, ferrovan.DecryptionError) as error:
        return error


@pytest.mark.parametrize("maker", ["rsa", "cryptodome"])
def test_changed_old_ciphertexts_never_give_the_message(maker, rsa_pkg_keys, cryptodome_key):
    key = rsa_pkg_keys[1] if maker == "rsa" else cryptodome_key
    key_data = key.save_pkcs1() if maker == "rsa" else key.export_key()
    inner = serialization.load_pem_private_key(key_data, None)
    modulus = inner.public_key().public_numbers().n
    message, ciphertext = old_ciphertexts(maker, rsa_pkg_keys, cryptodome_key)[1]
    for position in (0, 1, len(ciphertext) // 2, len(ciphertext) - 1):
        changed = bytearray(ciphertext)
        changed[position] ^= 0x04
        changed = bytes(changed)
        for decrypt in (hp.pqc_decrypt_payload, ferrovan_decrypt, mirelock_decrypt):
            result = outcome(decrypt, changed, key_data)
            if int.from_bytes(changed) >= modulus:
                assert isinstance(result, (ValueError, ferrovan.DecryptionError)), (position, decrypt)
                continue
            # Implicit rejection: a stand-in message fixed by the key and the ciphertext,
            # exactly what the library's protected PKCS#1 v1.5 decryption gives.
            assert result == inner.decrypt(changed, padding.PKCS1v15()), (position, decrypt)
            assert result != message


@pytest.mark.parametrize(
    "change, reason",
    [
        (lambda c: c[:-1], "classic RSA ciphertext is 127 bytes but this key's modulus is 128 bytes"),
        (lambda c: c + b"\x00", "classic RSA ciphertext is 129 bytes but this key's modulus is 128"),
        (lambda c: b"", "classic RSA ciphertext is 0 bytes"),
        (lambda c: b"\xff" * len(c), f"^{re.escape(AUTHENTICATION_FAILED)}$"),
    ],
    ids=["truncated", "extended", "empty", "not-below-modulus"],
)
def test_impossible_old_ciphertexts_are_errors(rsa_pkg_keys, change, reason):
    public, private = rsa_pkg_keys
    bad = change(old_rsa.encrypt(b"m", public))
    key_data = private.save_pkcs1()
    with pytest.raises(ValueError, match=reason) as core:
        hp.pqc_decrypt_payload(bad, key_data)
    assert core.value.__cause__ is None
    with pytest.raises(ValueError, match=reason):
        mirelock_decrypt(bad, key_data)
    with pytest.raises(ferrovan.DecryptionError, match="^Decryption failed$") as through_ferrovan:
        ferrovan_decrypt(bad, key_data)
    assert re.search(reason, str(through_ferrovan.value.__cause__))


def test_keys_and_ciphertexts_of_the_two_worlds_do_not_mix(rsa_pkg_keys, hybrid_keys):
    public, private = rsa_pkg_keys
    old = old_rsa.encrypt(b"m", public)
    # Old ciphertexts get no classic treatment with a post-quantum key: the packed path stays strict.
    with pytest.raises(ValueError, match="not a halcyra_pqc ciphertext: wrong magic bytes"):
        hp.pqc_decrypt_payload(old, hybrid_keys[1])
    packed = ferrovan.encrypt(b"m", ferrovan.PublicKey(hybrid_keys[0]))
    with pytest.raises(ValueError, match="packed format, made for a post-quantum key, but this is a classic"):
        hp.pqc_decrypt_payload(packed, private.save_pkcs1())
    with pytest.raises(ValueError, match="a public key cannot decrypt"):
        hp.pqc_decrypt_payload(old, public.save_pkcs1())


# --- no new data for classic keys ----------------------------------------------------------


PUBLIC_FORMS = {
    "rsa-pkcs1-pem": lambda keys, cd: keys[0].save_pkcs1(),
    "rsa-pkcs1-der": lambda keys, cd: keys[0].save_pkcs1("DER"),
    "cryptodome-spki-pem": lambda keys, cd: cd.publickey().export_key(),
    "cryptodome-spki-pem-text": lambda keys, cd: cd.publickey().export_key().decode(),
    "cryptodome-spki-der": lambda keys, cd: cd.publickey().export_key(format="DER"),
    # A key imported from an old private key file encrypts with that same material.
    "cryptodome-private-pem": lambda keys, cd: cd.export_key(),
    "rsa-private-pem": lambda keys, cd: keys[1].save_pkcs1(),
}


@pytest.mark.parametrize("form", PUBLIC_FORMS)
def test_encrypting_to_a_classic_key_is_refused(form, rsa_pkg_keys, cryptodome_key):
    key_data = PUBLIC_FORMS[form](rsa_pkg_keys, cryptodome_key)
    attempts = [
        lambda: hp.pqc_encrypt_payload(b"new data", key_data),
        lambda: ferrovan.encrypt(b"new data", ferrovan.PublicKey.load_pkcs1(key_data)),
        lambda: PKCS1_OAEP.new(RSA.import_key(key_data)).encrypt(b"new data"),
        lambda: hp.reencrypt_legacy_ciphertext(bytes(128), rsa_pkg_keys[1].save_pkcs1(), key_data),
    ]
    for attempt in attempts:
        with pytest.raises(ValueError) as caught:
            attempt()
        assert str(caught.value) == NO_POST_QUANTUM_HALF
    assert "no post-quantum half" in NO_POST_QUANTUM_HALF
    assert "generate_pqc_kem_keypair()" in NO_POST_QUANTUM_HALF


# --- converting stored data ----------------------------------------------------------------


@pytest.mark.parametrize("maker", ["rsa", "cryptodome"])
def test_reencrypted_data_decrypts_with_the_new_key(maker, rsa_pkg_keys, cryptodome_key, hybrid_keys, mlkem_keys):
    key_data = rsa_pkg_keys[1].save_pkcs1("DER") if maker == "rsa" else cryptodome_key.export_key(pkcs=8)
    scheme = "pkcs1v15" if maker == "rsa" else "oaep-sha1"
    for message, ciphertext in old_ciphertexts(maker, rsa_pkg_keys, cryptodome_key):
        for chosen in ("auto", scheme):
            packed = hp.reencrypt_legacy_ciphertext(ciphertext, key_data, hybrid_keys[0], scheme=chosen)
            assert packed[:6] == b"HPQC\x02\x02"
            assert hp.pqc_decrypt_payload(packed, hybrid_keys[1]) == message
            assert ferrovan_decrypt(packed, hybrid_keys[1]) == message
            assert mirelock_decrypt(packed, hybrid_keys[1]) == message
        packed = hp.reencrypt_legacy_ciphertext(bytearray(ciphertext), key_data, mlkem_keys[0])
        assert hp.pqc_decrypt_payload(packed, mlkem_keys[1]) == message


def test_a_ciphertext_the_key_does_not_open_is_refused_under_every_scheme(rsa_pkg_keys, cryptodome_key,
                                                                          hybrid_keys):
    _, oaep = old_ciphertexts("cryptodome", rsa_pkg_keys, cryptodome_key)[1]
    key_data = cryptodome_key.export_key()
    changed = oaep[:-1] + bytes([oaep[-1] ^ 1])  # the low end: stays below the modulus
    _, v15 = old_ciphertexts("rsa", rsa_pkg_keys, cryptodome_key)[1]
    # The conversion checks the padding explicitly, so nothing it cannot open is sealed as data.
    for ciphertext, key, scheme in ((changed, key_data, "auto"), (changed, key_data, "oaep-sha1"),
                                    (v15, rsa_pkg_keys[1].save_pkcs1(), "oaep-sha1"), (oaep, key_data, "pkcs1v15")):
        with pytest.raises(ValueError, match=f"^{re.escape(AUTHENTICATION_FAILED)}$"):
            hp.reencrypt_legacy_ciphertext(ciphertext, key, hybrid_keys[0], scheme=scheme)


def test_reencryption_refuses_wrong_arguments(rsa_pkg_keys, hybrid_keys):
    public, private = rsa_pkg_keys
    old = old_rsa.encrypt(b"m", public)
    cases = [
        ((old, private.save_pkcs1(), hybrid_keys[0]), {"scheme": "oaep"}, "scheme must be one of 'auto'"),
        ((old, private.save_pkcs1(), hybrid_keys[0]), {"scheme": None}, "scheme must be one of"),
        ((old, hybrid_keys[1], hybrid_keys[0]), {}, "is a post-quantum key, whose ciphertexts need no conversion"),
        ((old, public.save_pkcs1(), hybrid_keys[0]), {}, "a public key cannot decrypt"),
        ((hp.pack_ciphertext(*hp.pqc_encrypt_payload(b"m", hybrid_keys[0])), private.save_pkcs1(),
          hybrid_keys[0]), {}, "packed format"),
        ((old, private.save_pkcs1(), b"junk"), {}, "^invalid key bytes: "),
    ]
    for args, keywords, reason in cases:
        with pytest.raises(ValueError, match=reason):
            hp.reencrypt_legacy_ciphertext(*args, **keywords)
    with pytest.raises(TypeError, match="ciphertext must be a bytes-like object, not 'str'"):
        hp.reencrypt_legacy_ciphertext("text", private.save_pkcs1(), hybrid_keys[0])


# --- reading classic key files -------------------------------------------------------------


def test_unusable_classic_key_files_say_why(cryptodome_key):
    ec_pem = ec.generate_private_key(ec.SECP256R1()).private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
    )
    n = serialization.load_der_private_key(cryptodome_key.export_key("DER"), None).private_numbers()
    broken = rsa.RSAPrivateNumbers(n.p, n.q, n.d, n.dmp1 ^ 2, n.dmq1, n.iqmp, n.public_numbers)
    inconsistent = broken.private_key(unsafe_skip_rsa_key_validation=True).private_bytes(
        serialization.Encoding.DER, serialization.PrivateFormat.TraditionalOpenSSL,
        serialization.NoEncryption(),
    )
    cases = {
        "passphrase-pkcs1": (cryptodome_key.export_key(passphrase="secret", pkcs=1), "encrypted with a passphrase"),
        "passphrase-pkcs8": (cryptodome_key.export_key(passphrase="secret", pkcs=8,
                                                       protection="PBKDF2WithHMAC-SHA256AndAES128-CBC"),
                             "encrypted with a passphrase"),
        "ec": (ec_pem, "PEM data that is not an RSA private or public key"),
        "der-junk": (b"\x30\x03\x02\x01\x00", "DER data that is not an RSA private or public key"),
        "pem-junk": (b"-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
                     "PEM data that is not an RSA"),
        "too-small": (old_rsa.newkeys(256)[1].save_pkcs1(), "the RSA key has 256 bits; 512 to 8192 are accepted"),
        "inconsistent": (inconsistent, "the key is an inconsistent RSA private key"),
        "openssh": (cryptodome_key.publickey().export_key("OpenSSH"), "expected a JSON key object"),
    }
    for name, (key_data, reason) in cases.items():
        with pytest.raises(ValueError, match="^invalid key bytes: ") as caught:
            hp.pqc_decrypt_payload(bytes(256), key_data)
        assert reason in str(caught.value), name


# --- signatures with classic keys ----------------------------------------------------------


def pem_to_der(pem):
    """The conversion docs/migration.md gives for a classic key saved as PEM."""
    return serialization.load_pem_private_key(pem, password=None).private_bytes(
        serialization.Encoding.DER,
        serialization.PrivateFormat.TraditionalOpenSSL,
        serialization.NoEncryption(),
    )


def test_signatures_with_classic_keys_saved_as_der(rsa_pkg_keys, cryptodome_key):
    public, private = rsa_pkg_keys
    cryptodome_public = old_rsa.PublicKey(cryptodome_key.n, cryptodome_key.e)
    old_signatures = [
        (old_rsa.sign(b"signed before", private, "SHA-256"), public.save_pkcs1("DER")),
        (pkcs1_15.new(cryptodome_key).sign(SHA256.new(b"signed before")),
         cryptodome_key.publickey().export_key("DER")),
    ]
    for signature, public_der in old_signatures:
        new_public = ferrovan.PublicKey.load_pkcs1(public_der, "DER")
        assert ferrovan.verify(b"signed before", signature, new_public) == "SHA-256"
    for key_der, old_public in [
        (private.save_pkcs1("DER"), public),
        (cryptodome_key.export_key("DER", pkcs=8), cryptodome_public),
        (pem_to_der(private.save_pkcs1()), public),
    ]:
        new_private = ferrovan.PrivateKey.load_pkcs1(key_der, "DER")
        signature = ferrovan.sign(b"signed after", new_private, "SHA-512")
        assert old_rsa.verify(b"signed after", signature, old_public) == "SHA-512"
