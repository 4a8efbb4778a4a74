<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01 Transitional//EN" "http://www.w3.org/TR/html4/loose.dtd">
<html>
<head>
<meta http-equiv="Content-Type" content="text/html; charset=UTF-8">
<link rel="stylesheet" type="text/css" href="image.css">
<script type="text/javascript">
function toggleVisibility() {
  var e = document.getElementById("act");
  if (e.style.display == "block") {
    e.style.display = "none";
  } else {
    e.style.display = "block";
  }
}
function selectall(value) {
@@TABLE@@
  // @_JS:IMAGES_@
  document.selection.img_@_TABLE_LINE_@.checked = value;
@@END_TABLE@@
}
</script>
</head>
<body>
<h1 align="center"><img src="Logopelmor.png" alt="" align="middle"> Digital Pictures</h1>
<p>
<a class="link" href="../">Back to previous folder</a>
&nbsp;&nbsp;
<a class="selection" href="selection?list=">View Selections</a>
</p>
@@IF@@ @_DIRS'Length_@ > 0
<table class="directories">
<tr>
@@TABLE@@
<td class="directories"><a class="directory" href="@_URL_COMPONENT:DIRS_@/">@_HTML:DIRS_@</a></td>
@@IF@@ @_MOD(3):TABLE_LINE_@ = 0
</tr>
<tr>
@@END_IF@@
@@END_TABLE@@
</tr>
</table>
@@END_IF@@
<form name="selection" action="selection" method="POST">
@@IF@@ @_IMAGES'Length_@ > 0
<table class="imagetable" cellpadding="2" cellspacing="2" border="0" width="100%">
<tr>
@@TABLE@@
<td align="center">
<table border="0" cellspacing="0" cellpadding="0">
<tr>
<td><a href="@_URL_COMPONENT:IMAGES_@?template=image.tpl"><img src="@_URL_COMPONENT:IMAGES_@?size=20000" alt="@_HTML:IMAGES_@" title="@_HTML:IMAGES_@" border="0"></a></td>
<td style="background-image: url(RR.png); background-repeat: repeat-y;"></td>
</tr>
<tr>
<td width="5" style="background-image: url(BB.png); background-repeat: repeat-x;"></td>
<td height="5" style="background-image: url(BR.png); background-repeat: no-repeat;">&nbsp;</td>
</tr>
</table>
<input type="checkbox" name="img_@_TABLE_LINE_@" value="@_HTML:IMAGES_@">
</td>
@@IF@@ @_MOD(5):TABLE_LINE_@ = 0
</tr>
<tr>
@@END_IF@@
@@END_TABLE@@
<td></td>
<td></td>
</tr>
</table>
@@END_IF@@
<p>
<a href="#actions" onclick="toggleVisibility();">[+]</a>
&nbsp;
<a href="javascript:selectall(true);">select all images</a>
&nbsp;
<a href="javascript:selectall(false);">Unselect all images</a>
</p>
<div class="actions" id="act">
<table>
<tr>
<td class="actions">
<b>Create a new Selection based on checked images</b><br>
<input type="text" name="newselection">
<input type="submit" name="cmd" value="create">
</td>
@@IF@@ @_SELECTIONS'Length_@ > 0
<td class="actions">
Current selection:
<select name="name">
@@TABLE@@
<option value="@_HTML:SELECTIONS_@">@_HTML:SELECTIONS_@</option>
@@END_TABLE@@
</select>
<br><br>
Add checked images to the current selection:
<input type="submit" name="cmd" value="add">
<br><br>
Send the selection :
<table>
<tr>
<td>Destination email :</td>
<td><input type="text" name="to" size="40" value="&lt;Adresse email du destinataire ...&gt;"></td>
</tr>
<tr>
<td>Message :</td>
<td><textarea name="msg" rows="5" cols="50">&lt;Message&gt;</textarea></td>
</tr>
<tr>
<td>Size of the sent images :</td>
<td><select name="size">
<option value="600000">Reduced images (600_000 px)</option>
<option value="full size">Full Resolution images</option>
</select></td>
</tr>
</table>
<input type="submit" name="cmd" value="send">
</td>
@@END_IF@@
</tr>
</table>
</div>
</form>
</body>
</html>
